@echo off
rem Checks the Pellnor encoder component installed on this machine against
rem pellnor-config, the opposite of run-tests.cmd: it needs the component,
rem needs no elevation, registers and unregisters nothing and writes no
rem "preset.json". It writes only into "results": component.txt, and
rem dialog.bmp when the dialog is shown ("check-component.cmd --no-dialog"
rem shows none), after removing both as an earlier run left them.
rem
rem   check-component.cmd [PATH-TO\pellnor-config.exe] [--no-dialog]
rem
rem The report gives the version of the pellnor-config.exe named, or else of
rem the one beside this script. README-tests.txt lists the exit statuses.
setlocal EnableExtensions
cd /d "%~dp0"
component_check.exe "--results=%~dp0results" "--tool-beside=%~dp0pellnor-config.exe" %*
set STATUS=%errorlevel%
echo.
rem Named only when this run wrote it: an unknown option or a folder that
rem cannot be written leaves none.
if exist "%~dp0results\component.txt" echo The report is "%~dp0results\component.txt".
exit /b %STATUS%
