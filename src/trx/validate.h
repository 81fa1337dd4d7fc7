// Checks of a single field value, for code that wants to validate a Tran's
// values before sending it. Each returns 1 (valid) or 0 and logs an Entry line
// with its arguments and an Exit line with "TRUE" or "FALSE" at level 64.
// Characters are single bytes; a null value is invalid, never dereferenced.
#pragma once

// Not empty, and every character a digit "0" to "9".
short TRX_ValidFieldNumeric(const char* fieldValue);

// Not empty, and every character an ASCII letter "A" to "Z" or "a" to "z".
short TRX_ValidFieldAlfa(const char* fieldValue);

// Exactly `length` characters.
short TRX_ValidFieldLength(const char* fieldValue, int length);

// `format` must be exactly "DD/MM/YYYY". The value needs a "/" at its third or
// sixth character, a day 1-31 in characters 1-2, a month 1-12 in characters
// 4-5 and a year of 1900 or more in characters 7-10, each read as the number
// its leading digits form. No calendar check: 31/02/2000 is valid.
short TRX_ValidFieldDate(const char* fieldValue, const char* format);
