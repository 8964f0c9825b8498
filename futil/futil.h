// Byte-loop string and memory helpers, used by the engine on its control
// blocks, record buffers and keys, and by the updater to fill those blocks.
//
// Each helper is one pass over single bytes: none allocates, none reports an
// error, and none checks a bound its caller does not pass. Strings end in a
// zero byte that lengths never count. Counts and positions are signed 16-bit;
// a count of 0 or less does nothing. Comparisons take bytes as signed 8-bit
// values, so bytes 0x80 to 0xFF order before every ASCII character.
#pragma once

#include <cstdint>

namespace futil {

// Sets count bytes from dest on to the low byte of value.
void FARMEMSET(void* dest, int16_t value, int16_t count);
// Copies count bytes from src to dest, first byte upward; the areas must not
// overlap.
void FARMEMMOVE(void* dest, const void* src, int16_t count);
// The number of bytes before the terminator.
int16_t FARSTRLEN(const char* s);
// Upper-cases the ASCII letters a to z in place; every other byte stays.
void FARSTRUPR(char* s);
// Copies src with its terminator to dest. Runs upward, so it is safe in place
// when dest lies below src.
void FARSTRCPY(char* dest, const char* src);
// Copies at most count characters of src from 1-based position pos into
// dest (which holds count + 1 bytes), stopping after a terminator; dest is
// always terminated. The caller keeps pos within 1 .. length of src + 1.
void FARCOPY(char* dest, const char* src, int16_t pos, int16_t count);
// Copies src into a destination of size bytes (size >= 1): at most size - 1
// characters, always terminated.
void FARCOPY_P(char* dest, const char* src, int16_t size);
// 0 when equal, else a[i] - b[i] at the first difference (signed bytes).
int16_t FARSTRCMP(const char* a, const char* b);
// Appends src with its terminator at the end of dest.
void FARSTRCAT(char* dest, const char* src);
// The decimal value at the start of s, read from at most its first 19
// characters: leading white space, one optional sign, digits. Wraps modulo
// 2^32 on overflow; no digits give 0.
int32_t FARATOL(const char* s);
// Removes count characters (count >= 1) from s in place from 1-based
// position start (1 .. length + 1).
void FARDELETE(char* s, int16_t start, int16_t count);
// As FARSTRCMP over at most the first n characters; n <= 0 gives 0.
int16_t FARSTRNCMP(const char* a, const char* b, int16_t n);
// 0-based index of the first place where pattern occurs in s; -1 when it
// does not occur; 0 for an empty pattern.
int16_t FARPOS(const char* pattern, const char* s);

}  // namespace futil
