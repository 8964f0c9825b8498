// The field tables and the text forms of records.

#include "dram/tool/fields.h"

#include <cstddef>
#include <cstdio>

namespace dram_tool {

namespace {

using dram::USER_MSG_RECORD;
using dram::USER_RECORD;

#define USER_TEXT(name, field) {name, offsetof(USER_RECORD, field), sizeof(USER_RECORD::field), FIELD_TYPE::TEXT, true, true}
#define USER_NUM(name, field, type) {name, offsetof(USER_RECORD, field), sizeof(USER_RECORD::field), type, true, true}

const std::vector<FIELD> USER_FIELDS = {
    USER_TEXT("name", USER_NAME),
    USER_NUM("number", USER_CALLER_NO, FIELD_TYPE::U32),
    USER_NUM("level", USER_PRIVEL, FIELD_TYPE::CHAR),
    USER_TEXT("first_date", USER_FIRST_DATE),
    USER_TEXT("first_time", USER_FIRST_TIME),
    USER_TEXT("last_date", USER_LAST_DATE),
    USER_TEXT("last_time", USER_LAST_TIME),
    USER_NUM("credit", USER_CREDIT, FIELD_TYPE::U16),
    USER_NUM("charges", USER_CHARGES, FIELD_TYPE::U16),
    USER_NUM("times_on", USER_TIMES_ON, FIELD_TYPE::U16),
    USER_NUM("banned", USER_BANNED, FIELD_TYPE::U8),
    USER_NUM("expert", USER_EXPERT, FIELD_TYPE::U8),
    USER_NUM("more", USER_MORE, FIELD_TYPE::U8),
    USER_TEXT("home", USER_HOME),
    USER_TEXT("phone", USER_PHONE),
    {"password", offsetof(USER_RECORD, USER_PASSWORD), sizeof(USER_RECORD::USER_PASSWORD), FIELD_TYPE::TEXT, false,
     true},
    USER_NUM("calls", USER_CALLS, FIELD_TYPE::U16),
    USER_NUM("accum_time", USER_ACCUM_TIME, FIELD_TYPE::U16),
    USER_NUM("protocol", USER_PROTOCOL, FIELD_TYPE::CHAR),
    USER_NUM("screen_length", USER_SCREEN_LGTH, FIELD_TYPE::U16),
    USER_NUM("upload_k", USER_UPLOAD_K, FIELD_TYPE::U16),
    USER_NUM("upload_files", USER_UPLOAD_FILES, FIELD_TYPE::U16),
    USER_NUM("dnload_k", USER_DNLOAD_K, FIELD_TYPE::U16),
    USER_NUM("dnload_files", USER_DNLOAD_FILES, FIELD_TYPE::U16),
    {"hash_code", offsetof(USER_RECORD, USER_HASH_CODE), 2, FIELD_TYPE::U16, true, false},
};

#define MSG_NUM(name, field, type) {name, offsetof(USER_MSG_RECORD, field), sizeof(USER_MSG_RECORD::field), type, true, true}

const std::vector<FIELD> MSG_FIELDS = {
    MSG_NUM("number", USER_MSG_CALLER_NO, FIELD_TYPE::U32),
    MSG_NUM("prior_read", USER_MSG_PRIOR_READ, FIELD_TYPE::U16),
    MSG_NUM("highest_read", USER_MSG_HIGHEST_READ, FIELD_TYPE::U16),
    MSG_NUM("banned", USER_MSG_BANNED, FIELD_TYPE::U8),
    {"hash_code", offsetof(USER_MSG_RECORD, USER_MSG_HASH_CODE), 2, FIELD_TYPE::U16, true, false},
};

#undef USER_TEXT
#undef USER_NUM
#undef MSG_NUM

uint32_t get_number(const FIELD& f, const uint8_t* record) {
  uint32_t v = 0;
  for (int i = f.width - 1; i >= 0; --i) v = v << 8 | record[f.offset + i];
  return v;
}

std::string escaped(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = bytes[i];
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

std::string csv_value(const std::string& v) {
  if (v.find_first_of(",\"") == std::string::npos && (v.empty() || (v.front() != ' ' && v.back() != ' '))) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

const std::vector<FIELD>& FIELDS(KIND kind) { return kind == KIND::USER ? USER_FIELDS : MSG_FIELDS; }

std::string OPTION_NAME(const FIELD& field) {
  std::string name = field.name;
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

bool PARSE_NUMBER(const std::string& text, uint32_t max, uint32_t* value) {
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
    if (v > max) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

bool SET_FIELD(const FIELD& field, const std::string& text, uint8_t* record, std::string* error) {
  std::string option = "--" + OPTION_NAME(field);
  switch (field.type) {
    case FIELD_TYPE::TEXT:
      if (text.size() >= field.width || text.find('\0') != std::string::npos) {
        *error = option + " takes at most " + std::to_string(field.width - 1) + " characters";
        return false;
      }
      for (size_t i = 0; i < field.width; ++i) record[field.offset + i] = i < text.size() ? text[i] : 0;
      return true;
    case FIELD_TYPE::CHAR:
      if (text.size() != 1) {
        *error = option + " takes one character";
        return false;
      }
      record[field.offset] = static_cast<uint8_t>(text[0]);
      return true;
    default: {
      uint32_t max = field.width == 1 ? 0xFF : field.width == 2 ? 0xFFFF : 0xFFFFFFFF;
      uint32_t v;
      if (!PARSE_NUMBER(text, max, &v)) {
        *error = option + " takes a number from 0 to " + std::to_string(max);
        return false;
      }
      for (size_t i = 0; i < field.width; ++i) record[field.offset + i] = static_cast<uint8_t>(v >> (8 * i));
      return true;
    }
  }
}

std::string FIELD_TEXT(const FIELD& field, const uint8_t* record) {
  switch (field.type) {
    case FIELD_TYPE::TEXT: {
      size_t n = 0;
      while (n < field.width && record[field.offset + n] != 0) ++n;
      return escaped(record + field.offset, n);
    }
    case FIELD_TYPE::CHAR: return escaped(record + field.offset, 1);
    default: return std::to_string(get_number(field, record));
  }
}

std::string RECORD_BLOCK(KIND kind, const uint8_t* record,
                         const std::vector<std::pair<std::string, std::string>>& heading) {
  std::vector<std::pair<std::string, std::string>> lines = heading;
  for (const FIELD& f : FIELDS(kind)) {
    if (f.shown) lines.emplace_back(f.name, FIELD_TEXT(f, record));
  }
  size_t width = 0;
  for (const auto& [key, value] : lines) width = key.size() > width ? key.size() : width;
  std::string out;
  for (const auto& [key, value] : lines) {
    out += key + std::string(width + 1 - key.size(), ' ') + value + "\n";
  }
  return out;
}

std::string CSV_HEADER(KIND kind) {
  std::string out = "record,status";
  for (const FIELD& f : FIELDS(kind)) {
    if (f.shown) out += std::string(",") + f.name;
  }
  return out + "\n";
}

std::string CSV_LINE(KIND kind, uint32_t number, const uint8_t* record) {
  std::string out = std::to_string(number) + (record[0] == 0 ? ",live" : ",deleted");
  for (const FIELD& f : FIELDS(kind)) {
    if (!f.shown) continue;
    out += ',';
    out += csv_value(FIELD_TEXT(f, record));
  }
  return out + "\n";
}

}  // namespace dram_tool
