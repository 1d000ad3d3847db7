#ifndef InterruptHandler_h
#define InterruptHandler_h

// Ends the program on SIGINT and SIGTERM the way a person can tell from
// its files: the temporaries being written are removed, the open log gets
// "The run was interrupted" as its last line, and the exit status is
// 128 + the signal (130 and 143). Call it first in main, before any other
// thread starts: the signals are blocked in every later thread and taken
// by a thread of its own.
void InstallInterruptHandler();

// The log's last line after an interrupt.
extern const char * const InterruptedLogLine;

#endif
