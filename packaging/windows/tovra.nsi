; Per-user installer of TOVRA for 64-bit Windows: no administrator rights, installs into
; %LOCALAPPDATA%\Programs\TOVRA, registers its uninstaller under HKCU. /S installs silently (the
; update hand-over runs it so).
;
; Defines (makensis -D...): VERSION, BIN_DIR (tovra-cli.exe and frpc.exe, and tovra.exe with the
; built page in ui\ and tovra-handover.exe when the desktop app was built), FRP_LICENSE (frp's
; licence file), APP_ICON (the app's icon), OUT_FILE.
;
; Its pages are in Chinese or English, as the system's display language is (NSIS picks the
; language file that matches it, English otherwise). Over an installed copy it upgrades in place
; (the folder is read back from the uninstall key), closing a running TOVRA first.
Unicode true
!include WinMessages.nsh
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "TOVRA"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"

Icon "${APP_ICON}"
UninstallIcon "${APP_ICON}"

; English first: the language of a system that matches neither.
LoadLanguageFile "${NSISDIR}\Contrib\Language files\English.nlf"
LoadLanguageFile "${NSISDIR}\Contrib\Language files\SimpChinese.nlf"
LangString Caption ${LANG_ENGLISH} "${PRODUCT} ${VERSION} Setup"
LangString Caption ${LANG_SIMPCHINESE} "${PRODUCT} ${VERSION} 安装"
LangString UninstallLink ${LANG_ENGLISH} "Uninstall ${PRODUCT}"
LangString UninstallLink ${LANG_SIMPCHINESE} "卸载 ${PRODUCT}"
LangString StillRunning ${LANG_ENGLISH} "${PRODUCT} is still running and could not be closed. Quit it from its icon in the notification area, then choose Retry."
LangString StillRunning ${LANG_SIMPCHINESE} "${PRODUCT} 仍在运行，无法自动关闭。请在通知区域的图标上选择“退出”，然后点“重试”。"
LangString RemoveData ${LANG_ENGLISH} "Also remove your ${PRODUCT} data (tunnels, settings, API token and the window's browser profile)?$\r$\n$\r$\nChoose No to keep it for a later installation."
LangString RemoveData ${LANG_SIMPCHINESE} "是否同时删除你的 ${PRODUCT} 数据（隧道、设置、API Token 以及窗口的浏览器资料）？$\r$\n$\r$\n选择“否”可保留，供以后重新安装时使用。"

Name "${PRODUCT}"
Caption "$(Caption)"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "TOVRA — 岚桥内网穿透客户端 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "molvek"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

; A running tovra.exe is locked: asks it to quit as the tray's 退出 does (its hidden window takes
; WM_CLOSE), waits for its window to go and for its file to be free, up to about 20 s. A silent
; install that cannot replace it ends with exit code 2 and changes nothing.
!macro CLOSE_RUNNING_APP un
Function ${un}CloseRunningApp
  ; Asked once: it quits as from its tray, stopping frpc first, and its window goes with the process.
  FindWindow $0 "TovraHost" ""
  IntCmp $0 0 window_gone
  SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
  StrCpy $1 0
  wait_window:
    FindWindow $0 "TovraHost" ""
    IntCmp $0 0 window_gone
    Sleep 250
    IntOp $1 $1 + 1
    IntCmp $1 40 window_gone wait_window window_gone
  window_gone:
  IfFileExists "$INSTDIR\tovra.exe" 0 done
  StrCpy $1 0
  try_open:
    ClearErrors
    FileOpen $2 "$INSTDIR\tovra.exe" a
    IfErrors 0 free
    Sleep 250
    IntOp $1 $1 + 1
    IntCmp $1 40 locked try_open locked
  free:
    FileClose $2
    Goto done
  locked:
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY again
    SetErrorLevel 2
    Quit
  again:
    Goto window_gone
  done:
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_APP ""
!insertmacro CLOSE_RUNNING_APP "un."

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "TOVRA"
  Call CloseRunningApp
  SetOutPath "$INSTDIR"
!if /FileExists "${BIN_DIR}\tovra.exe"
  File "${BIN_DIR}\tovra.exe"
  File "${BIN_DIR}\tovra-handover.exe"
  ; The page tovra.exe serves on its loopback console, beside it where it looks.
  RMDir /r "$INSTDIR\ui"
  SetOutPath "$INSTDIR\ui"
  File /r "${BIN_DIR}\ui\*.*"
  SetOutPath "$INSTDIR"
!endif
  File "${BIN_DIR}\tovra-cli.exe"
  File "${BIN_DIR}\frpc.exe"
  File "/oname=frpc-LICENSE.txt" "${FRP_LICENSE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
!if /FileExists "${BIN_DIR}\tovra.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\tovra.exe"
!endif
  ; An earlier installation's link under the other language's name would stay behind.
  Delete "$SMPROGRAMS\${PRODUCT}\卸载 ${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(UninstallLink).lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "molvek"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
!if /FileExists "${BIN_DIR}\tovra.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tovra.exe"
!endif
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Call un.CloseRunningApp
  Delete "$INSTDIR\tovra.exe"
  Delete "$INSTDIR\tovra-handover.exe"
  RMDir /r "$INSTDIR\ui"
  Delete "$INSTDIR\tovra-cli.exe"
  Delete "$INSTDIR\frpc.exe"
  Delete "$INSTDIR\frpc-LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\卸载 ${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  ; The log-on entry would otherwise start a program that is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's data holds the tunnels and the API token: removed only when the user says so, and
  ; kept by a silent uninstall (an upgrade or a script must never lose it).
  ; "No" is the default: a stray Enter keeps the data.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(RemoveData)" /SD IDNO IDNO keep_data
    RMDir /r "$APPDATA\com.molvek.tovra"
    DeleteRegKey HKCU "Software\molvek\TOVRA"
    DeleteRegKey /ifempty HKCU "Software\molvek"
  keep_data:
SectionEnd
