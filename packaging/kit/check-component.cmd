@echo off
rem Checks the Pellnor encoder component installed on this machine against
rem pellnor-config, the opposite of run-tests.cmd: it needs the component,
rem needs no elevation, registers and unregisters nothing and writes no
rem "preset.json". It writes only into "results": component.txt, and
rem dialog.png when the dialog is shown ("check-component.cmd --no-dialog"
rem shows none), after removing both as an earlier run left them.
rem
rem   check-component.cmd [PATH-TO\pellnor-config.exe] [--no-dialog] [--no-pause]
rem
rem The report gives the version of the pellnor-config.exe named (a relative
rem path is taken from the folder this was started in), or else of the one
rem beside this script. The check names the report only when this run wrote
rem it. README-tests.txt lists the exit statuses.
setlocal EnableExtensions
set "STARTED_IN=%CD%"
rem Started by a double-click, the window closes when the script ends: the
rem check then waits for a key, where its input is a console.
rem Read with delayed expansion, so that no character of the command line
rem is parsed again; kept apart, so that no "!" of the arguments is lost.
set "CLICKED="
setlocal EnableDelayedExpansion
set "LINE=!CMDCMDLINE!"
if not "!LINE:%~nx0=!"=="!LINE!" (endlocal & set "CLICKED=--double-clicked") else endlocal
cd /d "%~dp0"
component_check.exe "--results=%~dp0results" "--tool-beside=%~dp0pellnor-config.exe" "--started-in=%STARTED_IN%" %CLICKED% %*
exit /b %errorlevel%
