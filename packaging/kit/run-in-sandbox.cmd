@echo off
rem Runs run-tests.cmd of this kit in Windows Sandbox, a fresh Windows that
rem has no encoder component and is thrown away when closed: writes
rem pellnor-tests.wsb beside this script and opens it. The kit's folder is
rem mapped into the sandbox, writable, so the results land in "results"
rem here. Needs Windows 10 or 11 Pro, Enterprise or Education with
rem "Windows Sandbox" turned on in "Turn Windows features on or off".
setlocal EnableExtensions
cd /d "%~dp0"
kit_check.exe sandbox "%~dp0." "%~dp0pellnor-tests.wsb"
if errorlevel 1 goto not_written
if not exist "%SystemRoot%\System32\WindowsSandbox.exe" goto no_sandbox
start "" "%~dp0pellnor-tests.wsb"
echo Windows Sandbox starts and runs run-tests.cmd; its results appear in
echo "%~dp0results".
exit /b 0

:not_written
echo The sandbox's configuration could not be written here; unpack the kit
echo into a folder you may write to.
exit /b 2

:no_sandbox
echo Windows Sandbox is not turned on here. Turn on "Windows Sandbox" in
echo "Turn Windows features on or off" (Windows 10 or 11 Pro, Enterprise or
echo Education), restart, and run run-in-sandbox.cmd again. The
echo configuration is written: "%~dp0pellnor-tests.wsb".
exit /b 2
