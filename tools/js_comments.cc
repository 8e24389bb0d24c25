// Comment stripping for the page's scripts: a scanner that knows where strings, templates and regular expressions are.
#include "tools/js_comments.h"

#include <vector>

namespace qm::tools {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// After these words a "/" starts a regular expression; after any other word or number it divides.
bool regexMayFollowWord(std::string_view word) {
  for (std::string_view w : {"return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case",
                             "do", "else", "yield", "await"}) {
    if (word == w) return true;
  }
  return false;
}

bool keepsComment(std::string_view comment) {
  return comment.substr(0, 3) == "/*!" || comment.find("@license") != std::string_view::npos;
}

class Stripper {
 public:
  explicit Stripper(std::string_view src) : src_(src) { out_.reserve(src.size()); }

  qm::Result<std::string> Run() {
    while (at_ < src_.size()) {
      char c = src_[at_];
      char next = at_ + 1 < src_.size() ? src_[at_ + 1] : '\0';
      qm::Error err;
      if (c == '/' && next == '/') {
        lineComment();
      } else if (c == '/' && next == '*') {
        err = blockComment();
      } else if (c == '\'' || c == '"') {
        err = quoted(c);
      } else if (c == '`') {
        size_t from = at_;
        copy(1);
        err = templateText(from);
      } else if (c == '/' && regexMayFollow_) {
        err = regex();
      } else if (c == '}' && !templates_.empty() && templates_.back().depth == depth_) {
        size_t from = templates_.back().from;
        templates_.pop_back();
        copy(1);
        err = templateText(from);
      } else if (isWordChar(c)) {
        size_t end = at_;
        while (end < src_.size() && isWordChar(src_[end])) ++end;
        regexMayFollow_ = regexMayFollowWord(src_.substr(at_, end - at_));
        copy(end - at_);
      } else {
        if (c == '{') ++depth_;
        if (c == '}') --depth_;
        if (!isBlank(c) && c != '\n') regexMayFollow_ = c != ')' && c != ']' && c != '}';
        copy(1);
      }
      if (err) return err;
    }
    if (!templates_.empty()) return open("template literal", templates_.back().from);
    return std::move(out_);
  }

 private:
  void copy(size_t n) {
    out_.append(src_.substr(at_, n));
    at_ += n;
  }

  qm::Error open(std::string_view what, size_t from) const {
    size_t line = 1;
    for (size_t i = 0; i < from && i < src_.size(); ++i) line += src_[i] == '\n' ? 1 : 0;
    return qm::Error::New(std::string(what) + " left open on line " + std::to_string(line));
  }

  // Where the output's current line starts when only blanks precede the end on it, else npos.
  size_t blankLineStart() const {
    size_t i = out_.size();
    while (i > 0 && isBlank(out_[i - 1])) --i;
    return i == 0 || out_[i - 1] == '\n' ? i : std::string::npos;
  }

  void trimBlanks() {
    while (!out_.empty() && isBlank(out_.back())) out_.pop_back();
  }

  void lineComment() {
    size_t eol = src_.find('\n', at_);
    if (eol == std::string_view::npos) eol = src_.size();
    size_t end = eol > at_ && src_[eol - 1] == '\r' ? eol - 1 : eol;
    if (keepsComment(src_.substr(at_, end - at_))) {
      copy(end - at_);
      return;
    }
    if (size_t start = blankLineStart(); start != std::string::npos) {
      out_.resize(start);
      at_ = eol < src_.size() ? eol + 1 : eol;  // the line goes with its line break
    } else {
      trimBlanks();
      at_ = end;
    }
  }

  qm::Error blockComment() {
    size_t close = src_.find("*/", at_ + 2);
    if (close == std::string_view::npos) return open("comment", at_);
    std::string_view comment = src_.substr(at_, close + 2 - at_);
    if (keepsComment(comment)) {
      copy(comment.size());
      return {};
    }
    at_ = close + 2;
    size_t after = at_;
    while (after < src_.size() && isBlank(src_[after])) ++after;
    bool codeAfter = after < src_.size() && src_[after] != '\n';
    size_t start = blankLineStart();
    if (start != std::string::npos && !codeAfter) {
      out_.resize(start);
      at_ = after < src_.size() ? after + 1 : after;
    } else if (start != std::string::npos) {
      at_ = after;  // the code after it keeps the line's indentation
    } else {
      trimBlanks();
      if (codeAfter) out_ += comment.find('\n') != std::string_view::npos ? '\n' : ' ';
      at_ = after;
    }
    return {};
  }

  qm::Error quoted(char quote) {
    size_t from = at_;
    copy(1);
    while (at_ < src_.size() && src_[at_] != quote) {
      if (src_[at_] == '\n') return open("string", from);
      copy(src_[at_] == '\\' && at_ + 1 < src_.size() ? 2 : 1);
    }
    if (at_ == src_.size()) return open("string", from);
    copy(1);
    regexMayFollow_ = false;
    return {};
  }

  // The text of a template literal (opened at from) up to its end or its next "${".
  qm::Error templateText(size_t from) {
    while (at_ < src_.size()) {
      char c = src_[at_];
      if (c == '`') {
        copy(1);
        regexMayFollow_ = false;
        return {};
      }
      if (c == '$' && at_ + 1 < src_.size() && src_[at_ + 1] == '{') {
        copy(2);
        templates_.push_back({depth_, from});
        regexMayFollow_ = true;
        return {};
      }
      copy(c == '\\' && at_ + 1 < src_.size() ? 2 : 1);
    }
    return open("template literal", from);
  }

  qm::Error regex() {
    size_t from = at_;
    copy(1);
    bool inClass = false;
    while (at_ < src_.size() && src_[at_] != '\n') {
      char c = src_[at_];
      if (c == '/' && !inClass) {
        copy(1);
        regexMayFollow_ = false;  // its flags are a word that changes nothing
        return {};
      }
      if (c == '[') inClass = true;
      if (c == ']') inClass = false;
      copy(c == '\\' && at_ + 1 < src_.size() ? 2 : 1);
    }
    return open("regular expression", from);
  }

  std::string_view src_;
  size_t at_ = 0;
  std::string out_;
  // Whether a "/" here starts a regular expression: not after a name, a number, a closing
  // bracket or a literal. (Our modules write no "i++ / n", which this would misread.)
  bool regexMayFollow_ = true;
  int depth_ = 0;  // open braces of the code being read
  // The templates the code sits in: depth_ at their "${" and where each opened.
  struct OpenTemplate {
    int depth;
    size_t from;
  };
  std::vector<OpenTemplate> templates_;
};

}  // namespace

qm::Result<std::string> StripJsComments(std::string_view src) { return Stripper(src).Run(); }

}  // namespace qm::tools
