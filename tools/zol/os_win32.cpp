// To be written: UTF-16 arguments, WriteConsoleW, binary stdin, console
// control events.
#include "os.hpp"
