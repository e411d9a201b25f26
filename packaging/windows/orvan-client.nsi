; The client installer: the remote-desktop plug-in that hosts the driver in
; Remote Desktop Connection, the driver and the proxy, all of the client's
; bitness (64-bit files on 64-bit Windows, 32-bit ones on 32-bit Windows).
;
;   %ProgramFiles%\orvan   orvan-rdp.dll (the plug-in), orvan.dll (the driver),
;                          orvan-rdp.conf (the plug-in's settings), orvan.mof,
;                          README.md, uninstall.exe
;   %windir%\System32      QelTwnPa.exe (the proxy) and QelTwnPa.conf (its
;                          settings, sources = twain): the driver starts the
;                          proxy from the folder of the program that hosts it,
;                          mstsc.exe
;
; The plug-in is registered for every user (HKLM, the default, /AllUsers) or
; for the installing user only (HKCU, /CurrentUser) under
; Software\Microsoft\Terminal Server Client\Default\AddIns\orvan, value Name.
; /S installs silently; /D=<folder> sets the plug-in's folder.

!include common.nsh
!ifndef PROXY_SETTINGS
  !error "PROXY_SETTINGS must name the proxy's settings file for Windows"
!endif

Name "orvan client ${VERSION}"
OutFile "${OUTDIR}/orvan-client-${VERSION}-setup.exe"
VIAddVersionKey /LANG=1033 "FileDescription" "orvan client installer"
VIAddVersionKey /LANG=1033 "OriginalFilename" "orvan-client-${VERSION}-setup.exe"
InstallDir "$PROGRAMFILES64\orvan"
!define KEY "orvan-client"
!define ADDIN_KEY "Software\Microsoft\Terminal Server Client\Default\AddIns\orvan"

Var PerUser

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  !insertmacro NativeViews
  StrCpy $PerUser 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/CurrentUser" $1
  ${IfNot} ${Errors}
    StrCpy $PerUser 1
    Return
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/AllUsers" $1
  ${If} ${Errors}
  ${AndIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION "Make the scanner redirection available to every user of this computer?$\n$\nNo: only to you." IDYES +2
    StrCpy $PerUser 1
  ${EndIf}
FunctionEnd

; The files of one bitness: BIN is that build tree's bin folder.
!macro ClientFiles BIN
  SetOutPath "$INSTDIR"
  !insertmacro SlotFile "${BIN}/orvan-rdp.dll" "orvan-rdp.dll"
  File "/oname=orvan.dll" "${BIN}/orvan.dll"
  File "/oname=orvan.mof" "${BIN}/orvan.mof"
  SetOutPath "$SYSDIR"
  File "/oname=QelTwnPa.exe" "${BIN}/QelTwnPa.exe"
!macroend

Section "orvan client"
  ${If} ${RunningX64}
    !insertmacro ClientFiles "${WIN64_BIN}"
  ${Else}
    !insertmacro ClientFiles "${WIN32_BIN}"
  ${EndIf}
  ; Settings an administrator may have edited stay as they are.
  SetOverwrite off
  SetOutPath "$SYSDIR"
  File "/oname=QelTwnPa.conf" "${PROXY_SETTINGS}"
  SetOutPath "$INSTDIR"
  File "/oname=orvan-rdp.conf" "${SOURCE}/packaging/orvan-rdp.conf"
  SetOverwrite on
  File "/oname=README.md" "${SOURCE}/README.md"

  ${If} $PerUser == 1
    WriteRegStr HKCU "${ADDIN_KEY}" "Name" "$INSTDIR\orvan-rdp.dll"
  ${Else}
    WriteRegStr HKLM "${ADDIN_KEY}" "Name" "$INSTDIR\orvan-rdp.dll"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  !insertmacro WriteUninstallEntry "${KEY}" "orvan client (scanner redirection for Remote Desktop Connection) ${VERSION}"
SectionEnd

Function un.onInit
  !insertmacro NativeViews
FunctionEnd

Section "Uninstall"
  ; Either registration may be there (the uninstalling user's own one).
  DeleteRegKey HKLM "${ADDIN_KEY}"
  DeleteRegKey HKCU "${ADDIN_KEY}"
  Delete "$SYSDIR\QelTwnPa.exe"
  Delete "$SYSDIR\QelTwnPa.conf"
  Delete "$SYSDIR\QelTwnPa.log"
  Delete "$INSTDIR\orvan-rdp.dll"
  Delete "$INSTDIR\orvan.dll"
  Delete "$INSTDIR\orvan.mof"
  Delete "$INSTDIR\orvan-rdp.conf"
  Delete "$INSTDIR\orvan-rdp.log"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}\${KEY}"
SectionEnd
