// The printf flavour the compiler checks the log's and the Event Log's
// format strings against: mingw's printf is C99 (%zu, %lld), but GCC checks
// "printf" there against the older Microsoft runtime unless told otherwise.
#pragma once

#ifdef __MINGW32__
#define LOG_PRINTF_FORMAT gnu_printf
#else
#define LOG_PRINTF_FORMAT printf
#endif
