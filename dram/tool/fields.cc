// The field tables and the text forms of records.

#include "dram/tool/fields.h"

#include <cstddef>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace dram_tool {

namespace {

using dram::USER_MSG_RECORD;
using dram::USER_RECORD;

// Turns the bytes of caller and area records into text, CSV and JSON, and text back into bytes.
// Two tables give each field's name, offset, width and type, and the functions walk them, so a
// table's order is the order of the output. set_field reads text through text_bytes or
// parse_number and stores it; field_text goes the other way through escaped or get_number. Numbers
// are stored low byte first, and text_bytes reads escaped text back unchanged.
#define USER_TEXT(name, field, type) {name, offsetof(USER_RECORD, field), sizeof(USER_RECORD::field), type, true, true}
#define USER_NUM(name, field, type) {name, offsetof(USER_RECORD, field), sizeof(USER_RECORD::field), type, true, true}

const std::vector<Field> kUserFields = {
    USER_TEXT("name", USER_NAME, FieldType::kName),
    USER_NUM("number", USER_CALLER_NO, FieldType::kU32),
    USER_NUM("level", USER_PRIVEL, FieldType::kChar),
    USER_TEXT("first_date", USER_FIRST_DATE, FieldType::kText),
    USER_TEXT("first_time", USER_FIRST_TIME, FieldType::kText),
    USER_TEXT("last_date", USER_LAST_DATE, FieldType::kText),
    USER_TEXT("last_time", USER_LAST_TIME, FieldType::kText),
    USER_NUM("credit", USER_CREDIT, FieldType::kU16),
    USER_NUM("charges", USER_CHARGES, FieldType::kU16),
    USER_NUM("times_on", USER_TIMES_ON, FieldType::kU16),
    USER_NUM("banned", USER_BANNED, FieldType::kU8),
    USER_NUM("expert", USER_EXPERT, FieldType::kU8),
    USER_NUM("more", USER_MORE, FieldType::kU8),
    USER_TEXT("home", USER_HOME, FieldType::kText),
    USER_TEXT("phone", USER_PHONE, FieldType::kText),
    {"password", offsetof(USER_RECORD, USER_PASSWORD), sizeof(USER_RECORD::USER_PASSWORD), FieldType::kText, false,
     true},
    USER_NUM("calls", USER_CALLS, FieldType::kU16),
    USER_NUM("accum_time", USER_ACCUM_TIME, FieldType::kU16),
    USER_NUM("protocol", USER_PROTOCOL, FieldType::kChar),
    USER_NUM("screen_length", USER_SCREEN_LGTH, FieldType::kU16),
    USER_NUM("upload_k", USER_UPLOAD_K, FieldType::kU16),
    USER_NUM("upload_files", USER_UPLOAD_FILES, FieldType::kU16),
    USER_NUM("dnload_k", USER_DNLOAD_K, FieldType::kU16),
    USER_NUM("dnload_files", USER_DNLOAD_FILES, FieldType::kU16),
    {"hash_code", offsetof(USER_RECORD, USER_HASH_CODE), 2, FieldType::kU16, true, false},
};

#define MSG_NUM(name, field, type) {name, offsetof(USER_MSG_RECORD, field), sizeof(USER_MSG_RECORD::field), type, true, true}

const std::vector<Field> kMsgFields = {
    MSG_NUM("number", USER_MSG_CALLER_NO, FieldType::kU32),
    MSG_NUM("prior_read", USER_MSG_PRIOR_READ, FieldType::kU16),
    MSG_NUM("highest_read", USER_MSG_HIGHEST_READ, FieldType::kU16),
    MSG_NUM("banned", USER_MSG_BANNED, FieldType::kU8),
    {"hash_code", offsetof(USER_MSG_RECORD, USER_MSG_HASH_CODE), 2, FieldType::kU16, true, false},
};

#undef USER_TEXT
#undef USER_NUM
#undef MSG_NUM

// Builds the value from the highest byte down, whatever the host's byte order or the field's
// alignment: bytes 34 12 (hex) give 0x1234, 4660.
uint32_t get_number(const Field& f, const uint8_t* record) {
  uint32_t v = 0;
  for (int i = f.width - 1; i >= 0; --i) v = v << 8 | record[f.offset + i];
  return v;
}

std::string escaped(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = bytes[i];
    // Doubled, so that a stored backslash followed by x41 does not read back as the letter A.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

// Undoes escaped: each pass of the loop takes one character or one whole escape. Bytes from 0x80
// up pass as they are, though escaped shows them as \xNN. On failure bytes holds what was decoded
// so far.
bool text_bytes(const std::string& text, std::string* bytes, std::string* reason) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      *reason = "takes no control character (write one as \\xNN)";
      return false;
    }
    if (c != '\\') {
      bytes->push_back(static_cast<char>(c));
      continue;
    }
    uint32_t code;
    // i moves to the escape's last character and the loop's ++i steps past it. The i + 3 test
    // makes sure both digits exist, and the added 0x makes parse_number read them as hex: \x42
    // gives B, \x4G fails.
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes->push_back('\\');
      i += 1;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && parse_number("0x" + text.substr(i + 2, 2), 0xFF, &code)) {
      bytes->push_back(static_cast<char>(code));
      i += 3;
    } else {
      *reason = "has a \\ that is neither \\\\ nor \\xNN";
      return false;
    }
  }
  return true;
}

std::string shown_text(const std::string& bytes) {
  return escaped(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

namespace {

bool valid_name(const std::string& name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (char c : name) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

const std::vector<Field>& fields_of(Kind kind) { return kind == Kind::kUser ? kUserFields : kMsgFields; }

std::string option_name(const Field& field) {
  std::string name = field.name;
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

// Takes decimal, or hex after 0x; a leading 0 does not mean octal, so 010 is ten. Signs, blanks
// and a bare 0x fail, and value is written only on success.
bool parse_number(const std::string& text, uint32_t max, uint32_t* value) {
  if (text.empty()) return false;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  uint64_t v = 0;
  for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Checking after each digit stops long input before v can overflow its 64 bits: with max 255,
    // 2560 is refused at 256.
    if (v > max) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// Accepts a field's own name or its option form, first_date or first-date. The pointer leads into
// a constant table, so the caller does not free it.
const Field* find_field(Kind kind, const std::string& name) {
  for (const Field& f : fields_of(kind)) {
    if (f.name == name || option_name(f) == name) return &f;
  }
  return nullptr;
}

std::string field_kind_text(const Field& f) {
  switch (f.type) {
    case FieldType::kText: return "text of at most " + std::to_string(f.width - 1);
    case FieldType::kName: return "a name of at most " + std::to_string(f.width - 1) + ", printable ASCII";
    case FieldType::kChar: return "one character";
    default: return "number of " + std::to_string(f.width * 8) + " bits";
  }
}

// Each check comes before the first write, so a refused value leaves record as it was.
bool set_field(const Field& field, const std::string& text, uint8_t* record, std::string* reason) {
  std::string bytes;
  switch (field.type) {
    case FieldType::kText:
    case FieldType::kName:
      if (!text_bytes(text, &bytes, reason)) return false;
      // The length is that of the decoded bytes, so \x41 counts as one, and it must stay below the
      // width to leave room for a NUL.
      if (bytes.size() >= field.width) {
        *reason = "takes at most " + std::to_string(field.width - 1) + " characters";
        return false;
      }
      if (bytes.find('\0') != std::string::npos) {
        *reason = "takes no NUL (\\x00), which would end the text";
        return false;
      }
      if (field.type == FieldType::kName && !valid_name(bytes)) {
        *reason = "takes a name of printable ASCII, with no blank at either end";
        return false;
      }
      // Filling with zeros to the full width ends the text and clears the rest of a longer earlier
      // value: JO over JANE leaves no NE behind.
      for (size_t i = 0; i < field.width; ++i) record[field.offset + i] = i < bytes.size() ? bytes[i] : 0;
      return true;
    case FieldType::kChar:
      if (!text_bytes(text, &bytes, reason)) return false;
      if (bytes.size() != 1) {
        *reason = "takes one character";
        return false;
      }
      record[field.offset] = static_cast<uint8_t>(bytes[0]);
      return true;
    default: {
      // The limit follows the width, so the loop below, which stores the low byte first, drops no
      // high bits: 4660 in two bytes becomes 34 12 (hex).
      uint32_t max = field.width == 1 ? 0xFF : field.width == 2 ? 0xFFFF : 0xFFFFFFFF;
      uint32_t v;
      if (!parse_number(text, max, &v)) {
        *reason = "takes a number from 0 to " + std::to_string(max);
        return false;
      }
      for (size_t i = 0; i < field.width; ++i) record[field.offset + i] = static_cast<uint8_t>(v >> (8 * i));
      return true;
    }
  }
}

// Takes a caller record only and returns raw bytes, not the escaped form. The lookup cannot give
// null, as the caller table has a "name" entry.
std::string record_name(const uint8_t* record) {
  const Field& f = *find_field(Kind::kUser, "name");
  size_t n = 0;
  while (n < f.width && record[f.offset + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(record + f.offset), n);
}

std::string field_text(const Field& field, const uint8_t* record) {
  switch (field.type) {
    case FieldType::kText:
    case FieldType::kName: {
      size_t n = 0;
      while (n < field.width && record[field.offset + n] != 0) ++n;
      return escaped(record + field.offset, n);
    }
    case FieldType::kChar: return escaped(record + field.offset, 1);
    default: return std::to_string(get_number(field, record));
  }
}

std::string record_block(Kind kind, const uint8_t* record,
                         const std::vector<std::pair<std::string, std::string>>& heading) {
  std::vector<std::pair<std::string, std::string>> lines = heading;
  for (const Field& f : fields_of(kind)) {
    if (f.shown) lines.emplace_back(f.name, field_text(f, record));
  }
  // The width covers heading and fields alike, so values line up in one column: with screen_length
  // (13) the longest key, name is followed by 10 blanks.
  size_t width = 0;
  for (const auto& [key, value] : lines) width = key.size() > width ? key.size() : width;
  std::string out;
  for (const auto& [key, value] : lines) {
    out += key + std::string(width + 1 - key.size(), ' ') + value + "\n";
  }
  return out;
}

// Must name the same fields in the same order as csv_line, which walks the table with the same
// shown test.
std::string csv_header(Kind kind) {
  std::string out = "record,status";
  for (const Field& f : fields_of(kind)) {
    if (f.shown) out += std::string(",") + f.name;
  }
  return out + "\n";
}

std::string csv_value(const std::string& v) {
  // A blank at either end also calls for quotes. Line breaks need no test in field text, since
  // escaped has already turned them into \xNN.
  if (v.find_first_of(",\"") == std::string::npos && (v.empty() || (v.front() != ' ' && v.back() != ' '))) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csv_line(Kind kind, uint32_t number, const uint8_t* record) {
  // The record's first byte tells its state: zero is live, anything else deleted.
  std::string out = std::to_string(number) + (record[0] == 0 ? ",live" : ",deleted");
  for (const Field& f : fields_of(kind)) {
    if (!f.shown) continue;
    out += ',';
    out += csv_value(field_text(f, record));
  }
  return out + "\n";
}

Json record_json(Kind kind, const uint8_t* record, bool with_secrets) {
  Json object = Json::object();
  for (const Field& f : fields_of(kind)) {
    if (!f.shown && !with_secrets) continue;
    // A kChar field stays a string even when it holds a digit, since its text may also be an
    // escape such as \x00.
    bool number = f.type == FieldType::kU8 || f.type == FieldType::kU16 || f.type == FieldType::kU32;
    object[f.name] = number ? Json(get_number(f, record)) : Json(field_text(f, record));
  }
  return object;
}

std::string json_line(const Json& value) {
  // Indent -1 keeps the value on one line, and the replace handler puts U+FFFD for invalid UTF-8,
  // where the default would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace dram_tool
