@echo off
rem Checks the Pellnor encoder component installed on this machine against
rem pellnor-config, the opposite of run-tests.cmd: it needs the component,
rem needs no elevation, registers and unregisters nothing and writes no
rem "preset.json". It writes only into "results": component.txt, and
rem dialog.bmp when the dialog is shown ("check-component.cmd --no-dialog"
rem shows none), after removing both as an earlier run left them. Exit
rem status: 0 when every call answered as pellnor-config needs, 1 when the
rem component and pellnor-config disagree, 2 when no component is installed
rem or it cannot be created, 3 for an unknown option.
setlocal EnableExtensions
cd /d "%~dp0"
component_check.exe %* --results=results
set STATUS=%errorlevel%
echo.
echo The report is "%~dp0results\component.txt".
exit /b %STATUS%
