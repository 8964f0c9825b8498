// DOS text files for reading: a buffered stream over the dos services (so
// test doubles see its reads) that drops carriage returns and ends at a
// Ctrl-Z.

#include "dos/dos.h"

namespace dos {

class TextFile {
 public:
  explicit TextFile(Handle h) : handle_(h) {}
  Handle handle() const { return handle_; }

  // The next character without taking it, or -1 at the end of the file.
  int peek() {
    for (;;) {
      if (pos_ == len_ && !fill()) return -1;
      unsigned char c = buf_[pos_];
      if (c == '\r') {
        ++pos_;
        continue;
      }
      if (c == CTRL_Z) {
        ended_ = true;
        pos_ = len_ = 0;
        return -1;
      }
      return c;
    }
  }

  // The next character, taken, or -1 at the end of the file.
  int get() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }

 private:
  static constexpr unsigned char CTRL_Z = 26;

  // A failed read ends the file as the end of the data does. A read that
  // gives fewer bytes than asked for met the file's end (where the dos
  // layer knew the end older than the file's, it has read on): the file is
  // read as it was then, with no read more only to be told that it ends
  // (on a network mount a lock question and a round trip).
  bool fill() {
    if (ended_) return false;
    int32_t n = read(handle_, buf_, sizeof buf_);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    ended_ = n < static_cast<int32_t>(sizeof buf_);
    pos_ = 0;
    len_ = n;
    return true;
  }

  Handle handle_;
  unsigned char buf_[4096];
  int32_t pos_ = 0;
  int32_t len_ = 0;
  bool ended_ = false;
};

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

TextFile* text_open(const char* path) {
  Handle h = open(path, OPEN_READ | OPEN_DENYNONE);
  if (h <= 0) return nullptr;
  return new TextFile(h);
}

void text_close(TextFile* f) {
  if (f == nullptr) return;
  close(f->handle());
  delete f;
}

bool text_gets(TextFile* f, char* buf, int size) {
  if (size <= 0) return false;
  buf[0] = '\0';
  if (size == 1) return false;  // no room for a character: nothing can ever be read
  int n = 0;
  while (n < size - 1) {
    int c = f->get();
    if (c < 0) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n > 0;
}

int text_word(TextFile* f, char* buf, int size) {
  if (size > 0) buf[0] = '\0';
  while (is_space(f->peek())) f->get();
  if (f->peek() < 0) return 0;
  int n = 0;
  bool fits = true;
  // The white space that ends the word is left for the next read.
  for (int c = f->peek(); c >= 0 && !is_space(c); c = f->peek()) {
    f->get();
    if (n < size - 1) {
      buf[n++] = static_cast<char>(c);
    } else {
      fits = false;
    }
  }
  if (size > 0) buf[n] = '\0';
  return fits ? 1 : -1;
}

}  // namespace dos
