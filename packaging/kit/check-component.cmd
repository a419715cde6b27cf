@echo off
rem Checks the Pellnor encoder component installed on this machine against
rem pellnor-config, the opposite of run-tests.cmd: it needs the component,
rem needs no elevation, registers and unregisters nothing and writes no
rem "preset.json". It writes only into "results": component.txt, and
rem dialog.bmp when the dialog is shown ("check-component.cmd --no-dialog"
rem shows none). Exit status: 0 when every call answered as pellnor-config
rem needs, 1 when the component refused a configuration or a call failed,
rem 2 when no component is installed or it cannot be created.
setlocal EnableExtensions
cd /d "%~dp0"
component_check.exe %* --results=results
set STATUS=%errorlevel%
echo.
echo The report is "%~dp0results\component.txt".
exit /b %STATUS%
