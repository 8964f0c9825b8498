// The record fields as the dram tool shows and takes them: one table per
// kind, giving each field's name (as an option, --name, and as a column),
// its place in the record and its type. USER_PASSWORD can be set by add and
// set, but is shown nowhere; only export --with-secrets writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dram/tool/database.h"

namespace dram_tool {

// JSON objects keep their keys in the order they were set (record order).
using Json = nlohmann::ordered_json;

// kName is the caller's name, a text of printable ASCII: the host reads it
// as two words from a text file.
enum class FieldType { kText, kName, kChar, kU8, kU16, kU32 };

struct Field {
  const char* name;   // lower case, '_' between words; the option is --name with '-'
  uint16_t offset;    // in the record
  uint16_t width;     // bytes; a TEXT holds width - 1 characters and its NUL
  FieldType type;
  bool shown;         // false for the password
  bool settable;      // false for the hash code, which add writes
};

// The fields of a kind, in record order (the delete flag excepted: it is a
// record's status, live or deleted).
const std::vector<Field>& fields_of(Kind kind);

// The option name of a field: "first_date" -> "first-date".
std::string option_name(const Field& field);

// The field of a kind by its name, with '_' or '-' between words; nullptr
// when the kind has none.
const Field* find_field(Kind kind, const std::string& name);

// What a field takes, for the help: "text of at most 30", "one character",
// "number of 16 bits".
std::string field_kind_text(const Field& field);

// Stores text, in the form field_text shows (\\ for a backslash, \xNN for
// any byte), as the field's value in the record. False with the reason ("takes
// at most 30 characters", "takes a number from 0 to 65535", ...) and the
// record unchanged. A text takes no control character written as itself,
// and no NUL, which would end it; a name takes printable ASCII only, with no
// blank at either end.
bool set_field(const Field& field, const std::string& text, uint8_t* record, std::string* reason);

// The bytes of a text in the shown form (\\ for a backslash, \xNN for any
// byte), as a record stores them and a key is hashed: the one reading of a
// name that every command takes. False with the reason.
bool text_bytes(const std::string& text, std::string* bytes, std::string* reason);
// Bytes in the shown form: '\' as \\, every byte outside printable ASCII
// as \xNN.
std::string shown_text(const std::string& bytes);

// A caller record's name as its bytes, up to its NUL.
std::string record_name(const uint8_t* record);

// The field's value in a record as shown: numbers in decimal; texts up to
// their NUL and never past their width, with '\' as \\ and every byte
// outside printable ASCII as \xNN.
std::string field_text(const Field& field, const uint8_t* record);

// A record as text: "key value" lines, aligned, after the given heading
// lines (record number, status, slot).
std::string record_block(Kind kind, const uint8_t* record, const std::vector<std::pair<std::string, std::string>>& heading);

// The CSV header line and one CSV line per record (record number, status,
// then the shown fields), each ending in a line feed.
std::string csv_header(Kind kind);
std::string csv_line(Kind kind, uint32_t number, const uint8_t* record);
// A value as a CSV column: in double quotes, its quotes doubled, when it
// holds a comma or a quote or begins or ends with a blank.
std::string csv_value(const std::string& value);

// A record's fields as one JSON object, by field name in record order:
// numbers as numbers, texts and characters as strings in the form
// field_text shows; the password only with with_secrets.
Json record_json(Kind kind, const uint8_t* record, bool with_secrets);

// A JSON value on one line, ending in a line feed (bytes that are not UTF-8
// replaced, so that a path in any encoding can be shown).
std::string json_line(const Json& value);

// Parses a decimal (or 0x hexadecimal) number of at most max. False when
// text is not one.
bool parse_number(const std::string& text, uint32_t max, uint32_t* value);

}  // namespace dram_tool
