@ECHO OFF
REM An example logoff batch file for one node of a Windows bulletin-board
REM host: the host runs it after each caller leaves. Copy it, set the four
REM settings below, and have node N run
REM
REM     LOGOFF.BAT N
REM
REM Each setting may also come from the environment.
SETLOCAL
IF "%1"=="" GOTO USAGE
SET NODE=%1

REM The host's home directory (GT.CNF, GTUSER.BBS, GTMDIR.BBS, VORAN.CTL).
REM A DOS path is a Windows path here: C:\GT is the folder C:\GT.
IF "%GTPATH%"=="" SET GTPATH=C:\GT
REM The node's own working directory: voran's start-up test of the
REM byte-range locks makes a probe file in the current directory, so two
REM nodes must not share one.
IF "%NODE_DIR%"=="" SET NODE_DIR=C:\VORAN\NODE%NODE%
REM The program, and the trigger and the level pairs.
IF "%VORAN%"=="" SET VORAN=C:\VORAN\voran.exe
IF "%VORAN_OPTIONS%"=="" SET VORAN_OPTIONS=/C5 /ATN

PUSHD "%NODE_DIR%"
IF ERRORLEVEL 1 GOTO NODIR
"%VORAN%" %VORAN_OPTIONS%

REM IF ERRORLEVEL n holds for every code of n or more, so the highest code
REM is asked about first. Replace the ECHO lines with what the board should
REM do: post a bulletin, mail the caller, page the sysop.
IF ERRORLEVEL 99 GOTO FAILED
IF ERRORLEVEL 3 GOTO UNEXPECTED
IF ERRORLEVEL 2 GOTO DOWN
IF ERRORLEVEL 1 GOTO UP
REM 0: nothing changed, or the caller is exempt.
GOTO DONE

:UP
ECHO node %NODE%: the caller's access level moved up
GOTO DONE

:DOWN
ECHO node %NODE%: the caller's access level moved down
GOTO DONE

:FAILED
ECHO node %NODE%: voran failed; its message is above
POPD
EXIT /B 1

:UNEXPECTED
ECHO node %NODE%: voran ended with an unexpected status
POPD
EXIT /B 1

:NODIR
ECHO node %NODE%: no working directory %NODE_DIR%
EXIT /B 1

:USAGE
ECHO usage: LOGOFF.BAT NODE
EXIT /B 1

:DONE
POPD
EXIT /B 0
