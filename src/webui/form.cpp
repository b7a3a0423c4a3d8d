/*
 * Reads a request body into a Form through libmicrohttpd's post processor. FormReader picks the
 * parser from the Content-Type, checks URL-encoded text itself, and passes each chunk on to it.
 * The parser's callback, onPiece, passes every decoded piece to FormBuilder::piece. That method
 * decides whether the piece continues the part under way or starts a new one, then appends text to
 * a wipedText within one shared memory budget, or writes file bytes to that part's temporary file
 * up to a per-part cap. finish must come last: it closes the parser, reports a body cut short, and
 * moves the form out.
 */
#include "webui/form.h"

#include <microhttpd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/oserror.h"
#include "common/secret.h"

namespace morvantile::webui::http {
namespace {

// The media type of a Content-Type header: before any ";", trimmed, lower case.
std::string mediaType(std::string_view contentType) {
  // find gives npos when there is no ";", so the whole text stays; "Multipart/Form-Data;
  // boundary=x" becomes "multipart/form-data".
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t')) {
    contentType.remove_prefix(1);
  }
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t')) {
    contentType.remove_suffix(1);
  }
  std::string out(contentType);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// A null key becomes the empty name and null data an empty piece; MHD_YES is returned even after a
// failure, because the builder itself drops every later piece.
MHD_Result onPiece(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*,
                   const char*, const char* data, uint64_t offset, size_t size) {
  auto* builder = static_cast<FormBuilder*>(cls);
  builder->piece(key != nullptr ? key : "", filename, offset,
                 std::string_view(data != nullptr ? data : "", data != nullptr ? size : 0));
  return MHD_YES;
}

constexpr size_t kParserBuffer = 64 * 1024;

}  // namespace

wipedText::~wipedText() {
  clear();
}

// The source is left with no buffer and zero sizes, so its destructor has nothing to wipe.
wipedText::wipedText(wipedText&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

wipedText& wipedText::operator=(wipedText&& other) noexcept {
  if (this != &other) {
    // The bytes held now are wiped before the other buffer replaces them.
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void wipedText::append(std::string_view piece) {
  if (piece.empty()) return;
  if (size_ + piece.size() > capacity_) {
    // Growth at least doubles and starts at 64; at size 60 and capacity 64, appending 10 gives
    // max(70, 128, 64) = 128.
    size_t capacity = std::max({size_ + piece.size(), capacity_ * 2, size_t{64}});
    auto grown = std::make_unique<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    // The whole old capacity is wiped before the old buffer is freed, so no copy of the text stays
    // in released memory.
    if (data_) wipe(data_.get(), capacity_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  std::memcpy(data_.get() + size_, piece.data(), piece.size());
  size_ += piece.size();
}

void wipedText::clear() {
  if (data_) wipe(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

Result<std::vector<uint8_t>> FormFile::read(uint64_t limit) const {
  // Reads min(limit, stored_) bytes with pread from offset 0, so the spool's write position does
  // not matter; a short file is an error, since it must hold stored_ bytes.
  std::vector<uint8_t> out(static_cast<size_t>(std::min(limit, stored_)));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(disk_.fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", disk_.path(), errno));
    }
    if (n == 0) return fail(Error::plain("read " + disk_.path() + ": unexpected end of file"));
    done += static_cast<size_t>(n);
  }
  return out;
}

Status FormFile::copyTo(int fd) const {
  // Copies in 1 MiB chunks; pread keeps the spool's own offset untouched while writeAll advances
  // `fd`.
  std::vector<char> buffer(size_t{1} << 20);
  off_t at = 0;
  while (static_cast<uint64_t>(at) < stored_) {
    ssize_t n = ::pread(disk_.fd(), buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", disk_.path(), errno));
    }
    if (n == 0) return fail(Error::plain("read " + disk_.path() + ": unexpected end of file"));
    if (auto st = writeAll(fd, buffer.data(), static_cast<size_t>(n)); !st) return st;
    at += n;
  }
  return {};
}

// A linear scan in body order, so the first of several fields with one name wins.
std::string_view Form::value(std::string_view name) const {
  for (const field& f : fields_) {
    if (f.name == name) return f.value.view();
  }
  return {};
}

const FormFile* Form::file(std::string_view name) const {
  for (const auto& f : files_) {
    if (f->name_ == name) return f.get();
  }
  return nullptr;
}

std::vector<std::pair<std::string_view, std::string_view>> Form::fields() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(fields_.size());
  for (const field& f : fields_) out.emplace_back(f.name, f.value.view());
  return out;
}

std::vector<const FormFile*> Form::files() const {
  std::vector<const FormFile*> out;
  out.reserve(files_.size());
  for (const auto& f : files_) out.push_back(f.get());
  return out;
}

void FormBuilder::setError(Error err) {
  if (!form_.error_) form_.error_ = std::move(err);
}

void FormBuilder::piece(std::string_view name, const char* filename, uint64_t offset,
                        std::string_view data) {
  if (failed()) return;
  const bool isFile = filename != nullptr && *filename != '\0';
  const partKind kind = isFile ? partKind::File : partKind::Text;
  // Same kind and name, and either a later piece of the part (offset > 0) or an offset-0 piece
  // while the part has received nothing yet (with the same file name for files), so an empty first
  // call does not open a second part.
  const bool continues =
      current_ == kind && currentName_ == name &&
      (offset > 0 || (currentBytes_ == 0 && (!isFile || currentFilename_ == filename)));
  if (!continues) {
    current_ = kind;
    currentName_.assign(name);
    currentFilename_.assign(isFile ? filename : "");
    currentBytes_ = 0;
    if (isFile) {
      auto file = std::make_unique<FormFile>();
      file->name_.assign(name);
      file->filename_.assign(filename);
      // Each file part gets its own spool; on failure nothing is added and every later piece is
      // ignored.
      auto spool = TempFile::create("morvantile-form-");
      if (!spool) {
        setError(Error::wrap("http: storing the upload", spool.error()));
        return;
      }
      file->disk_ = std::move(*spool);
      form_.files_.push_back(std::move(file));
      currentIndex_ = form_.files_.size() - 1;
    } else {
      form_.fields_.push_back(Form::field{std::string(name), {}});
      currentIndex_ = form_.fields_.size() - 1;
    }
  }
  currentBytes_ += data.size();
  if (isFile) {
    filePiece(*form_.files_[currentIndex_], data);
    return;
  }
  // The budget covers all text fields together and is checked before appending, so it is never
  // exceeded.
  if (memoryUsed_ + data.size() > memoryLimit_) {
    setError(ErrFormTooLarge);
    return;
  }
  memoryUsed_ += data.size();
  form_.fields_[currentIndex_].value.append(data);
}

void FormBuilder::filePiece(FormFile& file, std::string_view data) {
  // size_ counts every byte, stored_ only kept ones: with fileCap 10 and 8 stored, a 5-byte piece
  // writes 2 and adds 5 to size_.
  file.size_ += data.size();
  if (file.stored_ >= fileCap_) return;
  if (data.size() > fileCap_ - file.stored_)
    data = data.substr(0, static_cast<size_t>(fileCap_ - file.stored_));
  if (auto st = writeAll(file.disk_.fd(), data.data(), data.size()); !st) {
    setError(Error::wrap("http: storing the upload", st.error()));
    return;
  }
  file.stored_ += data.size();
}

FormReader::FormReader(MHD_Connection* connection, std::string_view contentType, bool multipartOnly,
                       size_t memoryLimit, uint64_t fileCap)
    : builder_(memoryLimit, fileCap) {
  const std::string type = mediaType(contentType);
  const bool multipart = type == "multipart/form-data";
  const bool urlencoded = type == "application/x-www-form-urlencoded";
  if (multipartOnly && !multipart) {
    builder_.setError(ErrNotMultipart);
    return;
  }
  // No parser is created, so feed ignores the body and finish returns an empty form.
  if (!multipart && !urlencoded) return;  // an empty form
  urlencoded_ = urlencoded;
  // The post processor reads the boundary from the connection's own header; a null parser for
  // multipart means it found none.
  parser_ = MHD_create_post_processor(connection, kParserBuffer, onPiece, &builder_);
  if (parser_ == nullptr) {
    builder_.setError(
        multipart ? Error::detail(ErrMalformedForm, "no multipart boundary param in Content-Type")
                  : Error(ErrMalformedForm));
  }
}

FormReader::~FormReader() {
  if (parser_ != nullptr) MHD_destroy_post_processor(parser_);
}

void FormReader::feed(const char* data, size_t size) {
  if (parser_ == nullptr || builder_.failed()) return;
  // escapeDigits_ carries over between calls, so a "%4" ending one chunk and a "1" starting the
  // next still pass.
  if (urlencoded_ && !wellFormed(std::string_view(data, size))) {
    builder_.setError(ErrMalformedForm);
    return;
  }
  if (MHD_post_process(parser_, data, size) != MHD_YES && !builder_.failed()) {
    builder_.setError(ErrMalformedForm);
  }
}

// "%4g" fails at "g"; "%41" passes and leaves no digits owed.
bool FormReader::wellFormed(std::string_view piece) {
  for (char ch : piece) {
    if (escapeDigits_ > 0) {
      const bool hex =
          (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
      if (!hex) return false;
      --escapeDigits_;
    } else if (ch == '%') {
      escapeDigits_ = 2;
    } else if (ch == '\0') {
      return false;
    }
  }
  return true;
}

Form FormReader::finish() {
  // A body ending in the middle of an escape, such as "a=%4", is malformed.
  if (urlencoded_ && escapeDigits_ > 0 && !builder_.failed()) builder_.setError(ErrMalformedForm);
  if (parser_ != nullptr) {
    // MHD_destroy_post_processor gives MHD_YES only for a complete body; parser_ is cleared so the
    // destructor does not free it again.
    const bool complete = MHD_destroy_post_processor(parser_) == MHD_YES;
    parser_ = nullptr;
    if (!complete && !builder_.failed()) {
      builder_.setError(Error::detail(ErrMalformedForm, "unexpected end of the body"));
    }
  }
  // Moves the form out, leaving the builder's form empty.
  return builder_.finish();
}

}  // namespace morvantile::webui::http
