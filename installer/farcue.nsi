; farcue-<version>-setup.exe: Farcue for one Windows user, without elevation.
; Made by cmake/package_finish.cmake from the files the zip holds:
;   makensis -DVERSION=x.y.z -DFILES=<folder of the zip's files> -DPICTURES=<docs/>
;            -DPATHDLL=<farcuepath.dll> "-DCOPYRIGHT=..." -DOUTFILE=<setup.exe> farcue.nsi
;
; Silent use (for scripted set-ups):
;   farcue-x.y.z-setup.exe /S [/MODULEDIR=<folder>] [/LOGON] [/RELAYOPTIONS=<options>] [/D=<folder>]
;   uninstall.exe /S [/REMOVESETTINGS]
; /D= must come last (NSIS reads the rest of the line as the folder). The
; module folder may be left out on an upgrade: the last one is used again.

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
Var ModuleBackupNote  ; the finish page's line about it
Var PathAdded         ; 1 if PATH gained the programs' folder through us
Var Logon             ; 1: start the relay at logon
Var RelayOptions
Var Upgrade           ; 1 if an install is there already
Var Fresh             ; 1 if the programs' folder did not exist before
Var LogonBox
Var OptionsBox

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_TEXT "Farcue ${VERSION} is installed. Consoles opened from now on find farcuesend.$\r$\n$\r$\nRestart the host: the module appears as Farcue In.$ModuleBackupNote"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\guide.html"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Open the user's guide"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_HEADER_TEXT "The host's module folder"
!define MUI_PAGE_HEADER_SUBTEXT "Where the host finds its module libraries (.wlm files)"
!define MUI_DIRECTORYPAGE_TEXT_TOP "Farcue In (farcuein.wlm) goes into the folder that holds the host's other module libraries, the files ending in .wlm. The user's guide tells how to find it."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "The host's module folder"
!define MUI_DIRECTORYPAGE_VARIABLE $ModuleDir
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE ModuleFolderLeave
!insertmacro MUI_PAGE_DIRECTORY
Page custom RelayPage RelayPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ------------------------------------------------------------ shared parts
; Asks every farcuerelayw.exe that runs from FOLDER to quit (the Quit of its
; menu: its window is closed) and waits for it. Relays started from anywhere
; else are left alone; none is ever killed. Sets the error flag if one is
; still running after 20 s.
!macro QuitRelays un
Function ${un}QuitRelays
  Exch $0 ; FOLDER
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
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
          StrCpy $2 ""
          System::Call 'kernel32::QueryFullProcessImageNameW(p r3, i 0, w .r2, *i ${NSIS_MAX_STRLEN})'
          System::Call 'kernel32::CloseHandle(p r3)'
          ${If} $2 == "$0\farcuerelayw.exe"
            StrCpy $4 1
            ${If} $5 == 0
              DetailPrint "Asking the running relay to quit"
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
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro HasVersion ""
!insertmacro HasVersion "un."

; ------------------------------------------------------------- installing
; The module folder must exist and take a new file. Sets the error flag and
; puts the reason into $R9 if not.
Function CheckModuleFolder
  ClearErrors
  StrCpy $R9 ""
  ${If} $ModuleDir == ""
    StrCpy $R9 "No module folder given (the host's module folder, where its .wlm files are)."
  ${ElseIfNot} ${FileExists} "$ModuleDir\*.*"
    StrCpy $R9 "The module folder $ModuleDir does not exist."
  ${Else}
    ClearErrors
    FileOpen $R8 "$ModuleDir\farcue-setup-write-check.tmp" w
    ${If} ${Errors}
      StrCpy $R9 "The module folder $ModuleDir cannot be written (the host may need it from an administrator)."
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

Function .onInit
  StrCpy $Upgrade 0
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $Upgrade 1
  ${EndIf}
  ; An upgrade keeps the choices made before.
  ReadRegStr $ModuleDir HKCU "${UNINSTALL_KEY}" "ModuleFolder"
  ReadRegStr $ModuleBackup HKCU "${UNINSTALL_KEY}" "ModuleBackup"
  ReadRegStr $PathAdded HKCU "${UNINSTALL_KEY}" "PathAdded"
  ReadRegStr $Logon HKCU "${UNINSTALL_KEY}" "RelayAtLogon"
  ReadRegStr $RelayOptions HKCU "${UNINSTALL_KEY}" "RelayOptions"
  ${If} $Logon == ""
    StrCpy $Logon 0
  ${EndIf}

  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/MODULEDIR=" $0
  ${IfNot} ${Errors}
    StrCpy $ModuleDir $0
  ${EndIf}
  ClearErrors
  ${GetOptions} $1 "/LOGON" $0
  ${IfNot} ${Errors}
    StrCpy $Logon 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $1 "/RELAYOPTIONS=" $0
  ${IfNot} ${Errors}
    StrCpy $RelayOptions $0
  ${EndIf}

  ${If} ${Silent}
    Call CheckModuleFolder
    ${If} ${Errors}
      ; Silent installs have only their exit status and standard error; a
      ; console that started us gets the line.
      System::Call 'kernel32::AttachConsole(i -1) i .r0'
      ${If} $0 <> 0
        System::Call 'kernel32::GetStdHandle(i -12) p .r0'
        FileWrite $0 "farcue setup: $R9$\r$\n"
      ${EndIf}
      SetErrorLevel 2
      Quit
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
  ${NSD_CreateLabel} 0 0 100% 36u "The relay receives OSC from other machines and control surfaces and sets or resets Farcue events. The Start menu gets a Farcue relay entry either way; it can also start by itself when you log on."
  Pop $0
  ${NSD_CreateCheckbox} 0 40u 100% 12u "Start the relay when I log on"
  Pop $LogonBox
  ${If} $Logon == 1
    ${NSD_Check} $LogonBox
  ${EndIf}
  ${NSD_CreateLabel} 0 60u 100% 12u "Its options (as for farcuerelay listen, for example --address 0.0.0.0 --map map.txt):"
  Pop $0
  ${NSD_CreateText} 0 74u 100% 12u "$RelayOptions"
  Pop $OptionsBox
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
FunctionEnd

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
; Each file lands under a temporary name first, so that a failure midway
; leaves the files before it (a fresh folder, or an older version) as they
; were.
!macro PutNew from name
  File "/oname=${name}.new" "${from}\${name}"
!macroend
!macro DropNew from name
  Delete "$INSTDIR\${name}.new"
!macroend
!macro TakeNew from name
  ${IfNot} ${Errors}
    Delete "$INSTDIR\${name}"
    Rename "$INSTDIR\${name}.new" "$INSTDIR\${name}"
  ${EndIf}
!macroend
!macro DeleteFile from name
  Delete "$INSTDIR\${name}"
!macroend

; Undoes a failed install: the new files, and on a fresh install the folder.
Function Failed
  SetOverwrite on
  !insertmacro ProgramFiles DropNew
  Delete "$INSTDIR\farcuein.wlm.new"
  ${If} $Fresh == 1
    !insertmacro ProgramFiles DeleteFile
    RMDir "$INSTDIR"
  ${EndIf}
  DetailPrint "$R9"
  ${IfNot} ${Silent}
    MessageBox MB_OK|MB_ICONSTOP "$R9$\r$\n$\r$\nNothing was changed."
  ${EndIf}
  SetErrorLevel 2
  Quit
FunctionEnd

Section "Farcue"
  SectionIn RO
  StrCpy $Fresh 1
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $Fresh 0
  ${EndIf}

  ; A relay we installed holds its program open.
  Push $INSTDIR
  Call QuitRelays
  ${If} ${Errors}
    StrCpy $R9 "The Farcue relay still runs: quit it (its icon's menu, Quit) and run the setup again."
    Call Failed
  ${EndIf}

  ClearErrors
  CreateDirectory "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $R9 "Cannot make the folder $INSTDIR."
    Call Failed
  ${EndIf}
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  !insertmacro ProgramFiles PutNew
  File "/oname=farcuein.wlm.new" "${FILES}\farcuein.wlm"
  ${If} ${Errors}
    StrCpy $R9 "Cannot write the programs into $INSTDIR (is the disk full?)."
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
    ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "ModuleVersion"
    ReadRegStr $2 HKCU "${UNINSTALL_KEY}" "ModuleFolder"
    ${If} $0 == 0
    ${AndIf} $1 != ""
    ${AndIf} $2 == $ModuleDir
      ; The one an older version of ours put there.
      Push "$ModuleDir\farcuein.wlm"
      Push $1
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
        StrCpy $R9 "Cannot move the other farcuein.wlm in $ModuleDir aside (does the host run?)."
        Call Failed
      ${EndIf}
      StrCpy $ModuleBackupNote "$\r$\n$\r$\nThe farcuein.wlm that was in the module folder (another version) is kept as $ModuleDir\$ModuleBackup; uninstalling Farcue puts it back."
      DetailPrint "Kept the other farcuein.wlm as $ModuleBackup"
    ${EndIf}
  ${EndIf}
  ClearErrors
  CopyFiles /SILENT "$INSTDIR\farcuein.wlm.new" "$ModuleDir\farcuein.wlm"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$ModuleDir\farcuein.wlm"
    ${If} $ModuleBackup != ""
    ${AndIfNot} ${FileExists} "$ModuleDir\farcuein.wlm"
      Rename "$ModuleDir\$ModuleBackup" "$ModuleDir\farcuein.wlm"
    ${EndIf}
    StrCpy $R9 "Cannot write farcuein.wlm into $ModuleDir (does the host run?)."
    Call Failed
  ${EndIf}
  Delete "$INSTDIR\farcuein.wlm.new"

  ; Every new file is there: now they replace the old ones.
  ClearErrors
  !insertmacro ProgramFiles TakeNew
  ${If} ${Errors}
    StrCpy $R9 "Cannot replace the programs in $INSTDIR (does one of them run?)."
    Call Failed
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

  ; The user's PATH, whole (farcuepath.dll; NSIS strings are too short).
  InitPluginsDir
  File "/oname=$PLUGINSDIR\farcuepath.dll" "${PATHDLL}"
  System::Call '$PLUGINSDIR\farcuepath.dll::farcue_path_add(w "$INSTDIR") i .r0 ?cu'
  ${If} $0 == 1
    StrCpy $PathAdded 1
  ${ElseIf} $0 != 0
    DetailPrint "Could not add $INSTDIR to your PATH"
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
    SetErrorLevel 2
    Quit
  ${EndIf}

  ; The module copy, if it is still ours, and the one it replaced.
  ${If} $ModuleDir != ""
    Push "$ModuleDir\farcuein.wlm"
    Push $1
    Call un.HasVersion
    Pop $0
    ${If} $0 == 1
      Delete "$ModuleDir\farcuein.wlm"
    ${EndIf}
    ${If} $ModuleBackup != ""
    ${AndIfNot} ${FileExists} "$ModuleDir\farcuein.wlm"
      Rename "$ModuleDir\$ModuleBackup" "$ModuleDir\farcuein.wlm"
    ${EndIf}
  ${EndIf}

  ${If} $PathAdded == 1
    InitPluginsDir
    File "/oname=$PLUGINSDIR\farcuepath.dll" "${PATHDLL}"
    System::Call '$PLUGINSDIR\farcuepath.dll::farcue_path_remove(w "$INSTDIR") i .r0 ?cu'
  ${EndIf}

  Delete "$SMSTARTUP\Farcue relay.lnk"
  Delete "$SMPROGRAMS\Farcue\Farcue guide.lnk"
  Delete "$SMPROGRAMS\Farcue\Farcue relay.lnk"
  RMDir "$SMPROGRAMS\Farcue"

  !insertmacro ProgramFiles DeleteFile
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: files the user put there stay.
  RMDir "$INSTDIR"

  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Remove my settings (the relay's token and log)" UN_SETTINGS
  RMDir /r "$LOCALAPPDATA\Farcue"
SectionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${UN_SETTINGS} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
