@echo off
rem Runs the pellnor-config tests of this kit on Windows: registers the
rem stand-in encoder component, runs the three test programs with their
rem results in "results", unregisters the stand-in and prints
rem "N passed, N failed, N skipped". Exits with 0 only when nothing failed.
setlocal EnableExtensions
cd /d "%~dp0"
set "STAND_IN=%~dp0pellnor-stand-in-encoder.dll"

kit_check.exe elevated
if errorlevel 1 goto not_elevated
kit_check.exe registration "%STAND_IN%"
if errorlevel 1 goto not_a_test_machine
kit_check.exe hash pellnor-config.exe pellnor-config.exe.sha256
if errorlevel 1 goto not_the_release

if exist results rmdir /s /q results
mkdir results
regsvr32 /s "%STAND_IN%"
if errorlevel 1 goto not_registered

rem From here on the stand-in is unregistered again whatever the tests do.
rem Ctrl-C asks "Terminate batch job (Y/N)?": N lets the tests end and the
rem stand-in be unregistered.
unit_tests.exe --gtest_output=xml:results\unit_tests.xml
windows_file_fault_tests.exe --gtest_output=xml:results\windows_file_fault_tests.xml
e2e_tests.exe --gtest_output=xml:results\e2e_tests.xml
regsvr32 /s /u "%STAND_IN%"
kit_check.exe summary results\unit_tests.xml results\windows_file_fault_tests.xml results\e2e_tests.xml
exit /b %errorlevel%

:not_elevated
echo This kit registers a COM class for the whole machine, which needs an
echo elevated prompt: right-click "Command Prompt", choose "Run as
echo administrator" and start run-tests.cmd there again.
exit /b 2

:not_a_test_machine
echo This machine has the encoder component installed, or another program
echo holds its class. The kit would have to replace that registration, so it
echo stops here and changes nothing. Run it where the component is not
echo installed; a virtual machine is ideal.
exit /b 2

:not_the_release
echo The pellnor-config.exe in this kit is not the release's. Unpack the kit
echo again from the downloaded archive.
exit /b 2

:not_registered
echo Registering the stand-in encoder component failed; nothing was tested.
exit /b 2
