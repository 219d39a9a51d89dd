; farcue-<version>-setup.exe: Farcue for one Windows user, without elevation.
; Made by cmake/package_finish.cmake from the files the zip holds:
;   makensis -DVERSION=x.y.z -DFILES=<folder of the zip's files> -DPICTURES=<docs/>
;            -DSETUPDLL=<farcuesetup.dll> "-DCOPYRIGHT=..." -DOUTFILE=<setup.exe> farcue.nsi
;
; Silent use (for scripted set-ups):
;   farcue-x.y.z-setup.exe /S [/MODULEDIR=<folder>] [/LOGON] [/RELAYOPTIONS=<options>] [/D=<folder>]
;   uninstall.exe /S [/REMOVESETTINGS]
; Each option may also come quoted whole ("/MODULEDIR=C:\My Host\Modules"),
; as tools pass an argument with blanks. An unquoted /D= must come last
; (NSIS reads the rest of the line as the folder). The module folder may be
; left out on an upgrade: the last one is used again.
;
; Exit status: 0 installed; 1 cancelled; 2 refused for an option (the module
; folder, the relay's options); 3 a running program holds files that must be
; replaced; 4 files could not be written; 5 a file could not be replaced and
; not every old one put back (run it again). Only 0 and 5 changed anything.
; Every run writes its outcome, one line, to %TEMP%\farcue-setup.log.

Unicode true
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
; No file dates inside: the same files give the same installer.
SetDateSave off

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include WinMessages.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Farcue"
!define RELAY_WINDOW_CLASS "FarcueRelayWindow"
!define PUBLISHER "the Farcue developers"
!define SETUP_LOG "$TEMP\farcue-setup.log"
!define HELPER "$PLUGINSDIR\farcuesetup.dll"
; The relay's own line for options that are sound (farcuerelay listen --check).
!define CHECKED "farcuerelay listen: options checked"

!define EXIT_OPTION 2
!define EXIT_HELD 3
!define EXIT_WRITE 4
!define EXIT_BROKEN 5

Name "Farcue ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Farcue"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Farcue ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Farcue"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Farcue ${VERSION} setup"
VIAddVersionKey /LANG=1033 "OriginalFilename" "farcue-${VERSION}-setup.exe"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"

; The module's version, to tell our farcuein.wlm from another one.
!getdllversion "${FILES}\farcuein.wlm" MODULE_V_
!define MODULE_VERSION "${MODULE_V_1}.${MODULE_V_2}.${MODULE_V_3}.${MODULE_V_4}"

Var ModuleDir
Var ModuleBackup      ; the file name another farcuein.wlm was moved to, or ""
Var NewBackup         ; 1 if this run moved it there
Var ModuleBackupNote  ; the finish page's line about it
Var PathAdded         ; 1 if PATH gained the programs' folder through us
Var Logon             ; 1: start the relay at logon
Var RelayOptions
Var Upgrade           ; 1 if an install is there already
Var Fresh             ; 1 if the programs' folder did not exist before
Var OldDir            ; the install before: its programs folder,
Var OldModuleDir      ; its module folder,
Var OldModuleBackup   ; the other farcuein.wlm it kept there,
Var OldModuleVersion  ; the version of the module it put there,
Var OldPathAdded      ; and whether it added its folder to PATH
Var Moving            ; 1 if the programs go to another folder than before
Var ModuleMoving      ; 1 if the module goes to another folder than before
Var Quit              ; 1 if relays were asked to quit (started again at the end)
Var OptionsGiven      ; 1 if /RELAYOPTIONS= was given
Var LogonBox
Var OptionsBox

!define MUI_ABORTWARNING
!define MUI_CUSTOMFUNCTION_ABORT OnCancel
!define MUI_FINISHPAGE_TEXT "Farcue ${VERSION} is installed. Restart the host: the module appears as Farcue In. Consoles opened from now on find farcuesend.$ModuleBackupNote"
; Room for the line about another farcuein.wlm kept aside.
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\guide.html"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Open the user's guide"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_HEADER_TEXT "The host's module folder"
!define MUI_PAGE_HEADER_SUBTEXT "Where the host finds its module libraries (.wlm files)"
!define MUI_DIRECTORYPAGE_TEXT_TOP "Farcue In (farcuein.wlm) goes into the folder that holds the host's other module libraries, the files ending in .wlm (in Explorer, search for *.wlm to find it). This setup runs without administrator rights: the folder must be one you can write to. A host under C:\Program Files (x86) often keeps its modules where only administrators can write; then let your user change that folder (its Properties, Security) or copy farcuein.wlm there as an administrator."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "The host's module folder"
!define MUI_DIRECTORYPAGE_VARIABLE $ModuleDir
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE ModuleFolderLeave
!insertmacro MUI_PAGE_DIRECTORY
Page custom RelayPage RelayPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.ComponentsShow
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ------------------------------------------------------------ shared parts
; Asks every farcuerelayw.exe that runs from FOLDER to quit (the Quit of its
; menu: its window is closed) and waits for it. Relays started from anywhere
; else are left alone; none is ever killed. The installer notes each one's
; arguments first, to start it again when it is done. Sets the error flag
; if one is still running after 20 s.
!macro QuitRelays un
Function ${un}QuitRelays
  Exch $0 ; FOLDER
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $5 0
  loop:
    StrCpy $1 0
    StrCpy $4 0 ; any of ours still there
    next:
      FindWindow $1 "${RELAY_WINDOW_CLASS}" "" 0 $1
      ${If} $1 <> 0
        System::Call 'user32::GetWindowThreadProcessId(p r1, *i .r2)'
        System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r2) p .r3'
        ${If} $3 P<> 0
          StrCpy $6 ""
          System::Call 'kernel32::QueryFullProcessImageNameW(p r3, i 0, w .r6, *i ${NSIS_MAX_STRLEN})'
          System::Call 'kernel32::CloseHandle(p r3)'
          ${If} $6 == "$0\farcuerelayw.exe"
            StrCpy $4 1
            ${If} $5 == 0
              DetailPrint "Asking the running relay to quit"
              !if "${un}" == ""
                System::Call '${HELPER}::farcue_remember(i r2) ?c'
                StrCpy $Quit 1
              !endif
            ${EndIf}
            SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=2000
          ${EndIf}
        ${EndIf}
        Goto next
      ${EndIf}
  ClearErrors
  ${If} $4 == 1
    ${If} $5 < 40
      IntOp $5 $5 + 1
      Sleep 500
      Goto loop
    ${EndIf}
    SetErrors
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro QuitRelays ""
!insertmacro QuitRelays "un."

; Pushes 1 if FILE's version resource says MODULE_VERSION-like VERSION
; (a.b.c.d), else 0. Usage: Push FILE; Push VERSION; Call HasVersion; Pop $R0
!macro HasVersion un
Function ${un}HasVersion
  Exch $1 ; VERSION
  Exch
  Exch $0 ; FILE
  Push $2
  Push $3
  Push $4
  ClearErrors
  GetDLLVersion "$0" $2 $3
  ${If} ${Errors}
    StrCpy $0 0
  ${Else}
    IntOp $4 $2 >> 16
    IntOp $2 $2 & 0xFFFF
    StrCpy $4 "$4.$2"
    IntOp $2 $3 >> 16
    IntOp $3 $3 & 0xFFFF
    ${If} "$4.$2.$3" == $1
      StrCpy $0 1
    ${Else}
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Exch $0
  Exch
  Pop $1
FunctionEnd
!macroend
!insertmacro HasVersion ""
!insertmacro HasVersion "un."

; Our farcuein.wlm out of a module folder, and the other one it had kept
; aside back in its place. Usage: Push FOLDER; Push VERSION; Push BACKUP;
; Call RemoveModule
!macro RemoveModule un
Function ${un}RemoveModule
  Exch $2 ; BACKUP
  Exch
  Exch $1 ; VERSION
  Exch 2
  Exch $0 ; FOLDER
  Push $3
  ${If} $0 != ""
    Push "$0\farcuein.wlm"
    Push $1
    Call ${un}HasVersion
    Pop $3
    ${If} $3 == 1
      Delete "$0\farcuein.wlm"
    ${EndIf}
    Delete "$0\farcuein.wlm.old"
    ${If} $2 != ""
    ${AndIfNot} ${FileExists} "$0\farcuein.wlm"
      Rename "$0\$2" "$0\farcuein.wlm"
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $0
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro RemoveModule ""
!insertmacro RemoveModule "un."

; The programs and texts, by name: the uninstaller removes exactly these.
!macro ProgramFiles do
  !insertmacro ${do} "${FILES}" farcuesend.exe
  !insertmacro ${do} "${FILES}" wlhost.exe
  !insertmacro ${do} "${FILES}" farcuerelay.exe
  !insertmacro ${do} "${FILES}" farcuerelayw.exe
  !insertmacro ${do} "${FILES}" guide.html
  !insertmacro ${do} "${PICTURES}" pulsed.png
  !insertmacro ${do} "${PICTURES}" continuous.png
  !insertmacro ${do} "${PICTURES}" remote-page-360.png
  !insertmacro ${do} "${FILES}" README.txt
  !insertmacro ${do} "${FILES}" CHANGELOG.txt
  !insertmacro ${do} "${FILES}" LICENSE.txt
  !insertmacro ${do} "${FILES}" THIRD-PARTY-NOTICES.txt
!macroend
; Their names as one list for the swap: a|b|c.
!macro AddName from name
  !ifdef PROGRAM_NAMES
    !define /redef PROGRAM_NAMES "${PROGRAM_NAMES}|${name}"
  !else
    !define PROGRAM_NAMES "${name}"
  !endif
!macroend
!insertmacro ProgramFiles AddName
; Each file lands under a temporary name first; the swap then puts all of
; them in place or none (installer/file_swap.h).
!macro PutNew from name
  File "/oname=${name}.new" "${from}\${name}"
!macroend
!macro DropNew from name
  Delete "$INSTDIR\${name}.new"
!macroend
!macro DeleteFiles from name
  Delete "$0\${name}"
  Delete "$0\${name}.new"
  Delete "$0\${name}.old"
!macroend

; ------------------------------------------------------------- installing
; Every run's outcome, one line, where a script finds it.
Function WriteLog ; $R9: the line
  Push $0
  ClearErrors
  FileOpen $0 "${SETUP_LOG}" w
  ${IfNot} ${Errors}
    FileWriteUTF16LE /BOM $0 "$R9$\r$\n"
    FileClose $0
  ${EndIf}
  Pop $0
FunctionEnd

; Ends a run that changed nothing: the reason ($R9) in the log, on the
; console that started a silent setup or in a message box, and the exit
; status $R8. Relays that were asked to quit run again, from where they ran.
Function Refuse
  ${If} $Quit == 1
    System::Call '${HELPER}::farcue_restart(w "") i .r0 ?c'
  ${EndIf}
  StrCpy $R9 "farcue setup: $R9 Nothing was changed."
  Call WriteLog
  DetailPrint "$R9"
  ${If} ${Silent}
    System::Call 'kernel32::AttachConsole(i -1) i .r0'
    ${If} $0 <> 0
      System::Call 'kernel32::GetStdHandle(i -12) p .r0'
      FileWrite $0 "$R9$\r$\n"
    ${EndIf}
  ${Else}
    MessageBox MB_OK|MB_ICONSTOP "$R9"
  ${EndIf}
  SetErrorLevel $R8
  Quit
FunctionEnd

Function OnCancel
  StrCpy $R9 "farcue setup: cancelled. Nothing was changed."
  Call WriteLog
FunctionEnd

; The module folder must exist and take a new file. Sets the error flag and
; puts the reason into $R9 if not.
Function CheckModuleFolder
  ClearErrors
  StrCpy $R9 ""
  ${If} $ModuleDir == ""
    StrCpy $R9 "No module folder given (the host's module folder, where its .wlm files are): add /MODULEDIR=<folder>."
  ${ElseIfNot} ${FileExists} "$ModuleDir\*.*"
    StrCpy $R9 "The module folder $ModuleDir does not exist."
  ${Else}
    ClearErrors
    FileOpen $R8 "$ModuleDir\farcue-setup-write-check.tmp" w
    ${If} ${Errors}
      StrCpy $R9 "The module folder $ModuleDir cannot be written without administrator rights: let your user change it (its Properties, Security), or copy farcuein.wlm there as an administrator."
    ${Else}
      FileClose $R8
      Delete "$ModuleDir\farcue-setup-write-check.tmp"
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${If} $R9 != ""
    SetErrors
  ${EndIf}
FunctionEnd

; The relay's options, checked by the relay itself (farcuerelay listen
; --check) before they go into a shortcut or the registry; it reads a
; relative map file from the programs folder, as the shortcuts start it
; there. Sets the error flag and puts the reason into $R9 if they fail.
Function CheckRelayOptions
  ClearErrors
  StrCpy $R9 ""
  ${If} $RelayOptions == ""
    Return
  ${EndIf}
  Push $0
  Push $1
  Push $2
  SetOutPath "$PLUGINSDIR"
  File "${FILES}\farcuerelay.exe"
  ${If} ${FileExists} "$INSTDIR\*.*"
    SetOutPath "$INSTDIR"
  ${EndIf}
  nsExec::ExecToStack '"$PLUGINSDIR\farcuerelay.exe" listen --check $RelayOptions'
  Pop $0 ; the exit status, or "error"
  Pop $1 ; what it printed
  ; One line: the relay's own ends with a line break.
  trim:
    StrCpy $2 $1 1 -1
    ${If} $2 == "$\n"
    ${OrIf} $2 == "$\r"
      StrCpy $1 $1 -1
      Goto trim
    ${EndIf}
  StrLen $2 "${CHECKED}"
  StrCpy $2 $1 $2
  ${If} $0 != 0
    StrCpy $R9 "The relay's options do not work: $1"
  ${ElseIf} $2 != "${CHECKED}"
    StrCpy $R9 "The relay's options ($RelayOptions) are not options it listens with."
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
  ClearErrors
  ${If} $R9 != ""
    SetErrors
  ${EndIf}
FunctionEnd

; One of the setup's options into $0 (error flag set if it is not given).
!macro SetupOption name
  ClearErrors
  StrCpy $0 ""
  System::Call '${HELPER}::farcue_option(w R0, w "${name}", w .r0, i ${NSIS_MAX_STRLEN}) i .r1 ?c'
  ${If} $1 != 1
    SetErrors
  ${EndIf}
!macroend

Function .onInit
  StrCpy $Quit 0
  StrCpy $NewBackup 0
  StrCpy $OptionsGiven 0
  InitPluginsDir
  File "/oname=${HELPER}" "${SETUPDLL}"

  ; The install before, if any; an upgrade keeps its choices.
  StrCpy $Upgrade 0
  ReadRegStr $OldDir HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $OldDir != ""
    StrCpy $Upgrade 1
  ${EndIf}
  ReadRegStr $OldModuleDir HKCU "${UNINSTALL_KEY}" "ModuleFolder"
  ReadRegStr $OldModuleBackup HKCU "${UNINSTALL_KEY}" "ModuleBackup"
  ReadRegStr $OldModuleVersion HKCU "${UNINSTALL_KEY}" "ModuleVersion"
  ReadRegStr $OldPathAdded HKCU "${UNINSTALL_KEY}" "PathAdded"
  ReadRegStr $Logon HKCU "${UNINSTALL_KEY}" "RelayAtLogon"
  ReadRegStr $RelayOptions HKCU "${UNINSTALL_KEY}" "RelayOptions"
  StrCpy $ModuleDir $OldModuleDir
  ${If} $Logon == ""
    StrCpy $Logon 0
  ${EndIf}

  ; NSIS itself takes /S and a last /D=... only unquoted.
  ${GetParameters} $R0
  !insertmacro SetupOption "/S"
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  !insertmacro SetupOption "/D="
  ${IfNot} ${Errors}
    StrCpy $INSTDIR $0
  ${EndIf}
  !insertmacro SetupOption "/MODULEDIR="
  ${IfNot} ${Errors}
    StrCpy $ModuleDir $0
  ${EndIf}
  !insertmacro SetupOption "/LOGON"
  ${IfNot} ${Errors}
    StrCpy $Logon 1
  ${EndIf}
  !insertmacro SetupOption "/RELAYOPTIONS="
  ${IfNot} ${Errors}
    StrCpy $RelayOptions $0
    StrCpy $OptionsGiven 1
  ${EndIf}

  ${If} ${Silent}
    Call CheckModuleFolder
    ${If} ${Errors}
      StrCpy $R8 ${EXIT_OPTION}
      Call Refuse
    ${EndIf}
    Call CheckRelayOptions
    ${If} ${Errors}
      ${If} $OptionsGiven == 0
        StrCpy $R9 "$R9 (kept from the install before: give others with /RELAYOPTIONS=...)"
      ${EndIf}
      StrCpy $R8 ${EXIT_OPTION}
      Call Refuse
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ModuleFolderLeave
  Call CheckModuleFolder
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONEXCLAMATION "$R9"
    Abort
  ${EndIf}
FunctionEnd

Function RelayPage
  !insertmacro MUI_HEADER_TEXT "The relay at logon" "farcuerelayw.exe: OSC from other machines and control surfaces"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 30u "The relay receives OSC from other machines and control surfaces and sets or resets Farcue events. The Start menu gets a Farcue relay entry either way; it can also start by itself when you log on."
  Pop $0
  ${NSD_CreateCheckbox} 0 34u 100% 12u "Start the relay when I log on"
  Pop $LogonBox
  ${If} $Logon == 1
    ${NSD_Check} $LogonBox
  ${EndIf}
  ${NSD_CreateLabel} 0 52u 100% 12u "Its options, as for farcuerelay listen (none: only programs on this computer may send):"
  Pop $0
  ${NSD_CreateText} 0 66u 100% 12u "$RelayOptions"
  Pop $OptionsBox
  ${NSD_CreateLabel} 0 84u 100% 44u "For other computers of your network, for example: --address 0.0.0.0 --allow 192.168.1.0/24 (this computer's network). Add --map-file with a map file's whole path for a control surface's addresses, --http for the remote page. The setup has the relay check the options before it goes on."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function RelayPageLeave
  ${NSD_GetState} $LogonBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Logon 1
  ${Else}
    StrCpy $Logon 0
  ${EndIf}
  ${NSD_GetText} $OptionsBox $RelayOptions
  Call CheckRelayOptions
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONEXCLAMATION "$R9"
    Abort
  ${EndIf}
FunctionEnd

; Asks the relays that run from FOLDER to quit; then no program may run
; from it, since each holds its files. Interactive setups ask the user to
; stop those and try again; silent ones end, naming them.
Function FreeFolder
  Exch $R7 ; FOLDER
  Push $0
  Push $1
  Push $R6
  Push $R7
  Call QuitRelays
  ${If} ${Errors}
    StrCpy $R8 ${EXIT_HELD}
    StrCpy $R9 "The Farcue relay (farcuerelayw.exe) in $R7 still runs: quit it (its icon's menu, Quit) and run the setup again."
    Call Refuse
  ${EndIf}
  ; A relay that closed its window takes a moment to end.
  StrCpy $R6 0
  check:
    System::Call '${HELPER}::farcue_programs_in(w "$R7", w .r1, i ${NSIS_MAX_STRLEN}) i .r0 ?c'
    ${If} $0 > 0
    ${AndIf} $R6 < 10
      IntOp $R6 $R6 + 1
      Sleep 500
      Goto check
    ${EndIf}
    ${If} $0 > 0
      StrCpy $R9 "Programs run from $R7 and hold its files: $1. Stop them (a relay in a console: Ctrl-C in its window) and run the setup again."
      ${IfNot} ${Silent}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Programs run from $R7 and hold its files:$\r$\n$\r$\n$1$\r$\n$\r$\nStop them (a relay in a console: Ctrl-C in its window), then choose Retry." IDRETRY check
      ${EndIf}
      StrCpy $R8 ${EXIT_HELD}
      Call Refuse
    ${EndIf}
  Pop $R6
  Pop $1
  Pop $0
  Pop $R7
FunctionEnd

; Undoes what this run staged (the new files, and on a fresh install the
; folder) and ends with $R8 and $R9: nothing was changed.
Function Failed
  SetOverwrite on
  !insertmacro ProgramFiles DropNew
  Delete "$ModuleDir\farcuein.wlm.new"
  ${If} $NewBackup == 1
  ${AndIfNot} ${FileExists} "$ModuleDir\farcuein.wlm"
    Rename "$ModuleDir\$ModuleBackup" "$ModuleDir\farcuein.wlm"
  ${EndIf}
  ${If} $Fresh == 1
    RMDir "$INSTDIR"
  ${EndIf}
  Call Refuse
FunctionEnd

Section "Farcue"
  SectionIn RO
  StrCpy $Fresh 1
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $Fresh 0
  ${EndIf}
  StrCpy $Moving 0
  ${If} $Upgrade == 1
    System::Call '${HELPER}::farcue_same_folder(w "$OldDir", w "$INSTDIR") i .r0 ?c'
    ${If} $0 == 0
      StrCpy $Moving 1
    ${EndIf}
  ${EndIf}
  StrCpy $ModuleMoving 0
  StrCpy $ModuleBackup $OldModuleBackup
  ${If} $OldModuleDir != ""
    System::Call '${HELPER}::farcue_same_folder(w "$OldModuleDir", w "$ModuleDir") i .r0 ?c'
    ${If} $0 == 0
      StrCpy $ModuleMoving 1
      StrCpy $ModuleBackup ""
    ${EndIf}
  ${EndIf}

  ; Nothing of ours may run from the folders this run replaces or removes.
  Push $INSTDIR
  Call FreeFolder
  ${If} $Moving == 1
    Push $OldDir
    Call FreeFolder
  ${EndIf}
  ; A running host holds its farcuein.wlm.
  ${If} ${FileExists} "$ModuleDir\farcuein.wlm"
    ClearErrors
    FileOpen $0 "$ModuleDir\farcuein.wlm" a
    ${If} ${Errors}
      StrCpy $R8 ${EXIT_HELD}
      StrCpy $R9 "The host holds $ModuleDir\farcuein.wlm: close the host and run the setup again."
      Call Refuse
    ${EndIf}
    FileClose $0
  ${EndIf}

  ; Every new file beside the one it replaces.
  ClearErrors
  CreateDirectory "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $R8 ${EXIT_WRITE}
    StrCpy $R9 "Cannot make the folder $INSTDIR."
    Call Failed
  ${EndIf}
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  !insertmacro ProgramFiles PutNew
  File "/oname=$ModuleDir\farcuein.wlm.new" "${FILES}\farcuein.wlm"
  ${If} ${Errors}
    StrCpy $R8 ${EXIT_WRITE}
    StrCpy $R9 "Cannot write the new files into $INSTDIR and $ModuleDir (is the disk full?)."
    Call Failed
  ${EndIf}

  ; The module: another farcuein.wlm (not ours: another version) is kept
  ; under a name the host does not load, and comes back at uninstall.
  StrCpy $ModuleBackupNote ""
  ${If} ${FileExists} "$ModuleDir\farcuein.wlm"
    Push "$ModuleDir\farcuein.wlm"
    Push "${MODULE_VERSION}"
    Call HasVersion
    Pop $0
    ${If} $0 == 0
    ${AndIf} $OldModuleVersion != ""
    ${AndIf} $ModuleMoving == 0
      ; The one an older version of ours put there.
      Push "$ModuleDir\farcuein.wlm"
      Push $OldModuleVersion
      Call HasVersion
      Pop $0
    ${EndIf}
    ${If} $0 == 0
      StrCpy $3 1
      StrCpy $ModuleBackup "farcuein.wlm.bak"
      ${DoWhile} ${FileExists} "$ModuleDir\$ModuleBackup"
        IntOp $3 $3 + 1
        StrCpy $ModuleBackup "farcuein.wlm.bak$3"
      ${Loop}
      ClearErrors
      Rename "$ModuleDir\farcuein.wlm" "$ModuleDir\$ModuleBackup"
      ${If} ${Errors}
        StrCpy $R8 ${EXIT_HELD}
        StrCpy $R9 "Cannot move the other farcuein.wlm in $ModuleDir aside (does the host run?)."
        Call Failed
      ${EndIf}
      StrCpy $NewBackup 1
      StrCpy $ModuleBackupNote "$\r$\n$\r$\nThe other farcuein.wlm that was in the module folder is kept there as $ModuleBackup; uninstalling Farcue puts it back."
    ${EndIf}
  ${EndIf}

  ; All of them in place, or none.
  System::Call '${HELPER}::farcue_swap_in(w "$INSTDIR", w "${PROGRAM_NAMES}", w "$ModuleDir\farcuein.wlm", w .r1, i ${NSIS_MAX_STRLEN}) i .r0 ?c'
  ${If} $0 != 0
    StrCpy $R8 ${EXIT_HELD}
    StrCpy $R9 "Cannot replace $1: another program holds it."
    ${If} $0 != 1
      StrCpy $R8 ${EXIT_BROKEN}
      StrCpy $R9 "Cannot replace $1, nor put every old file back: run the setup again once no program holds the files."
      StrCpy $R9 "farcue setup: $R9"
      Call WriteLog
      ${IfNot} ${Silent}
        MessageBox MB_OK|MB_ICONSTOP "$R9"
      ${EndIf}
      SetErrorLevel $R8
      Quit
    ${EndIf}
    Call Failed
  ${EndIf}
  ${If} $NewBackup == 1
    DetailPrint "Kept the other farcuein.wlm as $ModuleBackup"
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The Start menu, and the relay at logon if chosen.
  CreateDirectory "$SMPROGRAMS\Farcue"
  CreateShortcut "$SMPROGRAMS\Farcue\Farcue guide.lnk" "$INSTDIR\guide.html"
  CreateShortcut "$SMPROGRAMS\Farcue\Farcue relay.lnk" "$INSTDIR\farcuerelayw.exe" "$RelayOptions"
  ${If} $Logon == 1
    CreateShortcut "$SMSTARTUP\Farcue relay.lnk" "$INSTDIR\farcuerelayw.exe" "$RelayOptions"
  ${Else}
    Delete "$SMSTARTUP\Farcue relay.lnk"
  ${EndIf}

  ; The user's PATH, whole (farcuesetup.dll; NSIS strings are too short).
  StrCpy $PathAdded $OldPathAdded
  ${If} $Moving == 1
  ${OrIf} $PathAdded == ""
    StrCpy $PathAdded 0
  ${EndIf}
  System::Call '${HELPER}::farcue_path_add(w "$INSTDIR") i .r0 ?c'
  ${If} $0 == 1
    StrCpy $PathAdded 1
  ${ElseIf} $0 != 0
    DetailPrint "Could not add $INSTDIR to your PATH"
  ${EndIf}

  ; The install before, when it was elsewhere: one install is left.
  ${If} $Moving == 1
    DetailPrint "Removing the programs from $OldDir"
    StrCpy $0 $OldDir
    !insertmacro ProgramFiles DeleteFiles
    Delete "$OldDir\uninstall.exe"
    RMDir "$OldDir"
    ${If} $OldPathAdded == 1
      System::Call '${HELPER}::farcue_path_remove(w "$OldDir") i .r0 ?c'
    ${EndIf}
  ${EndIf}
  ${If} $ModuleMoving == 1
    DetailPrint "Removing farcuein.wlm from $OldModuleDir"
    Push $OldModuleDir
    Push $OldModuleVersion
    Push $OldModuleBackup
    Call RemoveModule
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Farcue"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\farcuesend.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  ${GetSize} "$ModuleDir" "/M=farcuein.wlm /S=0K /G=0" $3 $1 $2
  IntOp $0 $0 + $3
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; What the uninstaller undoes, and what an upgrade keeps.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "ModuleFolder" "$ModuleDir"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "ModuleVersion" "${MODULE_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "ModuleBackup" "$ModuleBackup"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "PathAdded" "$PathAdded"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "RelayAtLogon" "$Logon"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "RelayOptions" "$RelayOptions"

  ; The relays this run asked to quit run again, from the new programs.
  ${If} $Quit == 1
    System::Call '${HELPER}::farcue_restart(w "$INSTDIR") i .r0 ?c'
    DetailPrint "Started the relay again"
    StrCpy $Quit 0
  ${EndIf}
  StrCpy $R9 "farcue setup: Farcue ${VERSION} installed in $INSTDIR, farcuein.wlm in $ModuleDir."
  Call WriteLog
SectionEnd

; ------------------------------------------------------------ uninstalling
Section "un.Farcue" UN_PROGRAMS
  SectionIn RO
  ReadRegStr $ModuleDir HKCU "${UNINSTALL_KEY}" "ModuleFolder"
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "ModuleVersion"
  ReadRegStr $ModuleBackup HKCU "${UNINSTALL_KEY}" "ModuleBackup"
  ReadRegStr $PathAdded HKCU "${UNINSTALL_KEY}" "PathAdded"

  Push $INSTDIR
  Call un.QuitRelays
  ${If} ${Errors}
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONSTOP "The Farcue relay still runs: quit it (its icon's menu, Quit) and uninstall again."
    ${EndIf}
    SetErrorLevel ${EXIT_HELD}
    Quit
  ${EndIf}
  ; Any other program of ours that runs holds its file.
  InitPluginsDir
  File "/oname=${HELPER}" "${SETUPDLL}"
  System::Call '${HELPER}::farcue_programs_in(w "$INSTDIR", w .r2, i ${NSIS_MAX_STRLEN}) i .r0 ?c'
  ${If} $0 > 0
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONSTOP "Programs run from $INSTDIR and hold its files:$\r$\n$\r$\n$2$\r$\n$\r$\nStop them (a relay in a console: Ctrl-C in its window) and uninstall again."
    ${EndIf}
    SetErrorLevel ${EXIT_HELD}
    Quit
  ${EndIf}

  ; The module copy, if it is still ours, and the one it replaced.
  Push $ModuleDir
  Push $1
  Push $ModuleBackup
  Call un.RemoveModule

  ${If} $PathAdded == 1
    System::Call '${HELPER}::farcue_path_remove(w "$INSTDIR") i .r0 ?cu'
  ${EndIf}

  Delete "$SMSTARTUP\Farcue relay.lnk"
  Delete "$SMPROGRAMS\Farcue\Farcue guide.lnk"
  Delete "$SMPROGRAMS\Farcue\Farcue relay.lnk"
  RMDir "$SMPROGRAMS\Farcue"

  StrCpy $0 $INSTDIR
  !insertmacro ProgramFiles DeleteFiles
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: files the user put there stay.
  RMDir "$INSTDIR"

  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Remove my settings" UN_SETTINGS
  RMDir /r "$LOCALAPPDATA\Farcue"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UN_PROGRAMS} "The programs, their PATH entry and Start menu entries, the relay at logon, and farcuein.wlm in the host's module folder."
  !insertmacro MUI_DESCRIPTION_TEXT ${UN_SETTINGS} "Also the relay's token and log, in %LOCALAPPDATA%\Farcue. Leave it to keep them for a later install."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

; Removing frees space; the page's "Space required" would say 0.
Function un.ComponentsShow
  FindWindow $0 "#32770" "" $HWNDPARENT
  GetDlgItem $1 $0 1023
  ShowWindow $1 ${SW_HIDE}
FunctionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${UN_SETTINGS} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
