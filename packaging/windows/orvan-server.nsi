; The server installer: the data source orvan.ds for 32-bit and 64-bit TWAIN
; applications, where the TWAIN source managers look for sources
; (%windir%\twain_32 and %windir%\twain_64, each in a folder of its own), its
; settings beside it, an uninstaller and the Programs and Features entry.
; /S installs silently; /D=<folder> sets the folder of the uninstaller.

!include common.nsh

Name "orvan server ${VERSION}"
OutFile "${OUTDIR}/orvan-server-${VERSION}-setup.exe"
VIAddVersionKey /LANG=1033 "FileDescription" "orvan server installer"
VIAddVersionKey /LANG=1033 "OriginalFilename" "orvan-server-${VERSION}-setup.exe"
InstallDir "$PROGRAMFILES64\orvan server"
!define KEY "orvan-server"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  !insertmacro NativeViews
FunctionEnd

Section "orvan server"
  SetOutPath "$WINDIR\twain_32\orvan"
  !insertmacro SlotFile "${WIN32_BIN}/orvan.ds" "orvan.ds"
  SetOverwrite off
  File "/oname=orvan.ds.conf" "${SOURCE}/packaging/orvan.ds.conf"
  SetOverwrite on
  ${If} ${RunningX64}
    SetOutPath "$WINDIR\twain_64\orvan"
    !insertmacro SlotFile "${WIN64_BIN}/orvan.ds" "orvan.ds"
    SetOverwrite off
    File "/oname=orvan.ds.conf" "${SOURCE}/packaging/orvan.ds.conf"
    SetOverwrite on
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=README.md" "${SOURCE}/README.md"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  !insertmacro WriteUninstallEntry "${KEY}" "orvan server (TWAIN data source) ${VERSION}"
SectionEnd

Function un.onInit
  !insertmacro NativeViews
FunctionEnd

Section "Uninstall"
  ; The two source folders are orvan's alone: what the source wrote there
  ; (its logs) goes with it.
  RMDir /r "$WINDIR\twain_32\orvan"
  RMDir /r "$WINDIR\twain_64\orvan"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}\${KEY}"
SectionEnd
