// The transaction string ("Tran"): fields NAME=value, each preceded by "|",
// the whole closed by "|":  |G01=15|G04=77|
//
// Semantics callers rely on:
//  - lookups are plain substring matches (a lookup of "G20" finds "G201", and
//    may find a name inside a value);
//  - a value ends at the next "|", so the last field of an unclosed Tran can
//    be neither read nor removed;
//  - a missing field leaves the destination untouched: clear it first;
//  - TRX_TranPutSeparator appends "|" unconditionally.
// Every operation that writes takes the size of the buffer it writes into and
// refuses (with its failure result and a level-4 line) rather than write past it.
#pragma once

#include <cstddef>

// Size of the lookup's own result area, used when no destination is given.
inline constexpr size_t kTranResultAreaSize = 512;

// Appends |NAME=value (the "|" only when the Tran does not already end with
// one). Returns 0, or -1 for invalid arguments or when the field does not fit
// in `size` bytes (terminator included); the Tran is then unchanged.
int TRX_TranPutfield(char* tran, size_t size, const char* name, const char* value);

// Appends "|" to a non-empty Tran, also after a "|" already there. A null or
// empty Tran is left alone; with no room left it logs at level 4 and appends
// nothing.
void TRX_TranPutSeparator(char* tran, size_t size);

// Copies the value of the first occurrence of `name` into `dest` (of
// `destSize` bytes), or into the result area when `dest` is null (`destSize`
// is then ignored). The result area is cleared at every lookup with valid
// arguments, whichever destination is used. Returns the destination (untouched
// when the field is missing), or null for a null or empty Tran or name, or for
// a value that does not fit (logged at level 4; the destination as it was).
// The Tran may be of any length and may share the destination's buffer.
char* TRX_TranGetField(const char* tran, const char* name, char* dest, size_t destSize);

// 1 when `name` occurs anywhere in the Tran, else 0.
short TRX_TranHasField(const char* tran, const char* name);

// Removes the first occurrence of `name` through the next "|". Returns 0 (also
// when nothing was removed), -1 for invalid arguments.
int TRX_TranDelField(char* tran, const char* name);
