@echo off
rem Runs the pellnor-config tests of this kit on Windows: registers the
rem stand-in encoder component, runs the three test programs with their
rem results in "results", unregisters the stand-in and prints
rem "N passed, N failed, N skipped". Exits with 0 only when nothing failed.
rem PELLNOR_SAVE_FOLDERS, folders separated by ";", runs the saving cases
rem again in each (a FAT32 or exFAT disk, a network share).
setlocal EnableExtensions
cd /d "%~dp0"
set "STAND_IN=%~dp0pellnor-stand-in-encoder.dll"

rem Read-only, so before the elevation: a machine with the component needs
rem check-component.cmd, and no elevated prompt for it.
kit_check.exe registration "%STAND_IN%"
if errorlevel 1 goto not_a_test_machine
kit_check.exe elevated
if errorlevel 1 goto not_elevated
kit_check.exe hash pellnor-config.exe pellnor-config.exe.sha256
if errorlevel 1 goto not_the_release

if exist results rmdir /s /q results
mkdir results
rem Not regsvr32: on Windows on ARM the one in System32 is an ARM64 program,
rem which cannot load this x64 DLL.
kit_check.exe register "%STAND_IN%"
if errorlevel 1 goto not_registered

rem From here on the stand-in is unregistered again whatever the tests do.
rem Ctrl-C asks "Terminate batch job (Y/N)?": N lets the tests end and the
rem stand-in be unregistered.
unit_tests.exe --gtest_output=xml:results\unit_tests.xml
windows_file_fault_tests.exe --gtest_output=xml:results\windows_file_fault_tests.xml
e2e_tests.exe --gtest_output=xml:results\e2e_tests.xml
set "RESULTS=results\unit_tests.xml results\windows_file_fault_tests.xml results\e2e_tests.xml"
set FOLDER_NUMBER=0
if defined PELLNOR_SAVE_FOLDERS for %%F in ("%PELLNOR_SAVE_FOLDERS:;=" "%") do call :saving_cases_in "%%~F"
kit_check.exe unregister "%STAND_IN%"
kit_check.exe summary %RESULTS%
exit /b %errorlevel%

rem The cases that save, back up, clear leftovers, keep attributes and put
rem back an interrupted save, in a folder on another file system.
:saving_cases_in
if "%~1"=="" exit /b 0
set /a FOLDER_NUMBER+=1
echo Saving cases in %~1
set "PELLNOR_WORK_ROOT=%~1"
e2e_tests.exe --gtest_filter=Cases/ConfigFlow.Runs/*Accepted:Cases/ConfigFlow.Runs/*Leftover*:Cases/ConfigFlow.Runs/Hidden*:Cases/ConfigFlow.Runs/*WhereStarted:Cases/ConfigFlow.Runs/InterruptedSaveIsPutBack:Cases/ConfigFlow.Runs/*CutOff*:Cases/ConfigFlow.Runs/Lock*:Cases/ConfigFlow.Runs/*HeldOpenAllAlong*:KeptOnSave.*:Rules/KeptRules.* --gtest_output=xml:results\e2e_tests_in_folder_%FOLDER_NUMBER%.xml
set "PELLNOR_WORK_ROOT="
set "RESULTS=%RESULTS% results\e2e_tests_in_folder_%FOLDER_NUMBER%.xml"
exit /b 0

:not_elevated
echo This kit registers a COM class for the whole machine, which needs an
echo elevated prompt: right-click "Command Prompt", choose "Run as
echo administrator" and start run-tests.cmd there again.
exit /b 2

:not_a_test_machine
echo This machine has the encoder component installed, or another program
echo holds its class. The kit would have to replace that registration, so it
echo stops here and changes nothing. To check the installed component with
echo pellnor-config, run check-component.cmd instead, in a plain prompt as
echo the user who has the problem. Run run-tests.cmd where the component is
echo not installed; a virtual machine, or run-in-sandbox.cmd, is ideal.
exit /b 2

:not_the_release
echo The pellnor-config.exe in this kit is not the release's. Unpack the kit
echo again from the downloaded archive.
exit /b 2

:not_registered
echo Registering the stand-in encoder component failed; nothing was tested.
exit /b 2
