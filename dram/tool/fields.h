// The record fields as the dram tool shows and takes them: one table per
// kind, giving each field's name (as an option, --name, and as a column),
// its place in the record and its type. USER_PASSWORD can be set by add but
// is never shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dram/tool/database.h"

namespace dram_tool {

enum class FIELD_TYPE { TEXT, CHAR, U8, U16, U32 };

struct FIELD {
  const char* name;   // lower case, '_' between words; the option is --name with '-'
  uint16_t offset;    // in the record
  uint16_t width;     // bytes; a TEXT holds width - 1 characters and its NUL
  FIELD_TYPE type;
  bool shown;         // false for the password
  bool settable;      // false for the hash code, which add writes
};

// The fields of a kind, in record order (the delete flag excepted: it is a
// record's status, live or deleted).
const std::vector<FIELD>& FIELDS(KIND kind);

// The option name of a field: "first_date" -> "first-date".
std::string OPTION_NAME(const FIELD& field);

// Stores text as the field's value in the record. False with a reason (a
// text too long, a number out of range, not one character).
bool SET_FIELD(const FIELD& field, const std::string& text, uint8_t* record, std::string* error);

// The field's value in a record as shown: numbers in decimal; texts up to
// their NUL and never past their width, with '\' as \\ and every byte
// outside printable ASCII as \xNN.
std::string FIELD_TEXT(const FIELD& field, const uint8_t* record);

// A record as text: "key value" lines, aligned, after the given heading
// lines (record number, status, slot).
std::string RECORD_BLOCK(KIND kind, const uint8_t* record, const std::vector<std::pair<std::string, std::string>>& heading);

// The CSV header line and one CSV line per record (record number, status,
// then the shown fields), each ending in a line feed.
std::string CSV_HEADER(KIND kind);
std::string CSV_LINE(KIND kind, uint32_t number, const uint8_t* record);

// Parses a decimal (or 0x hexadecimal) number of at most max. False when
// text is not one.
bool PARSE_NUMBER(const std::string& text, uint32_t max, uint32_t* value);

}  // namespace dram_tool
