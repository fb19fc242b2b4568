// Translation between the Win32 line-settings record and termios, and of errno into Win32 error codes.
#pragma once
#include <termios.h>

#include "platform/com/HResult.h"
#include "server/serial/SerialTypes.h"

// errno value to the Win32 error code the port records (GetLastErrorCode).
DWORD Win32ErrorFromErrno(int error);

// Standard line speeds only; false for a rate termios has no constant for.
bool BaudRateToSpeed(DWORD baudRate, speed_t* speed);
// 0 for an unknown speed constant.
DWORD SpeedToBaudRate(speed_t speed);

// Raw binary mode the port always runs in: no echo, no line editing, no character translation,
// receiver on, modem lines ignored (CLOCAL) and reads that never block (VMIN = VTIME = 0; waiting
// is done with poll so that the Win32 time-outs can be honoured).
void MakeRawTermios(termios& settings);

// Applies the fields termios can express (speed, data bits, parity, stop bits, CTS flow, XON/XOFF
// and their characters, parity checking) on top of settings. Returns ERROR_SUCCESS, or
// ERROR_INVALID_PARAMETER (settings unchanged) for a value Linux cannot carry out: a non-standard
// speed, data bits outside 5..8, an unknown parity code, 1.5 stop bits, DSR flow control or DSR
// sensitivity, DTR handshake, RTS handshake without CTS flow control, or discarding NUL bytes.
// The RTS/DTR line levels and RS-485 RTS toggling are applied by the port itself (ioctl).
DWORD DcbToTermios(const DCB& dcb, termios& settings);

// Fills the fields termios expresses from settings; the other fields of dcb stay as they are.
void TermiosToDcb(const termios& settings, DCB& dcb);

// The line settings a port reports before anything was applied: binary mode, DTR and RTS enabled,
// XON/XOFF limits and characters at their usual values.
DCB DefaultDcb();
