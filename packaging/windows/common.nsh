; What both installers share: the version in the installer's own VERSIONINFO,
; the Programs and Features entry, and the slots for files that a build tree
; may not hold yet (a missing one is named by makensis as a warning).
;
; makensis -DVERSION=1.2.3 -DWIN32_BIN=<build/win32/bin> -DWIN64_BIN=<build/win64/bin>
;          -DSOURCE=<repository> -DOUTDIR=<folder>

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh

!ifndef VERSION | WIN32_BIN | WIN64_BIN | SOURCE | OUTDIR
  !error "VERSION, WIN32_BIN, WIN64_BIN, SOURCE and OUTDIR must be defined"
!endif

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "orvan"
VIAddVersionKey /LANG=1033 "CompanyName" "orvan"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "orvan"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall"

; File <source> as <name> into the current output folder, when the build tree
; holds it.
!macro SlotFile SOURCE_PATH NAME
  !if /FileExists "${SOURCE_PATH}"
    File "/oname=${NAME}" "${SOURCE_PATH}"
  !else
    !warning "slot empty: ${SOURCE_PATH} is missing; the installer goes without ${NAME}"
  !endif
!macroend

; The Programs and Features entry of an installation in $INSTDIR.
!macro WriteUninstallEntry KEY DISPLAY_NAME
  WriteRegStr HKLM "${UNINSTALL_KEY}\${KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}\${KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}\${KEY}" "Publisher" "orvan"
  WriteRegStr HKLM "${UNINSTALL_KEY}\${KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}\${KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}\${KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}\${KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}\${KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}\${KEY}" "EstimatedSize" "$0"
!macroend

; 64-bit Windows: the registry's and the file system's native views, so that
; HKLM\Software and System32 are the ones 64-bit programs see.
!macro NativeViews
  ${If} ${RunningX64}
    SetRegView 64
    ${DisableX64FSRedirection}
  ${EndIf}
!macroend
