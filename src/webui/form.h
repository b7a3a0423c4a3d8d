// A request's form as read from its body: text fields held in memory (within the form's
// budget) and wiped when the form goes, uploaded files streamed into temporary files
// ("morvantile-form-*") removed with the form. Built piece by piece while the body arrives, so
// no body is ever held whole and an upload is a file the use cases can read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "webui/tempfile.h"

struct MHD_Connection;
struct MHD_PostProcessor;

namespace morvantile::webui::http {

// Reasons a form cannot be read; each is the "%w" of a "reading the form" or "no file
// submitted" message.
inline constexpr ErrorKind ErrMissingFile{"http: no such file"};
inline constexpr ErrorKind ErrNotMultipart{"http: request Content-Type isn't multipart/form-data"};
inline constexpr ErrorKind ErrNotForm{"http: request Content-Type is not a form"};
inline constexpr ErrorKind ErrMalformedForm{"http: malformed form body"};
inline constexpr ErrorKind ErrFormTooLarge{"http: form fields exceed the memory limit"};
inline constexpr ErrorKind ErrBodyTooLarge{"http: request body too large"};

// Bytes that wipe themselves when they go and whenever they move to a larger buffer.
class wipedText {
 public:
  wipedText() = default;
  ~wipedText();
  wipedText(wipedText&& other) noexcept;
  wipedText& operator=(wipedText&& other) noexcept;
  wipedText(const wipedText&) = delete;
  wipedText& operator=(const wipedText&) = delete;

  void append(std::string_view piece);
  void clear();
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// One uploaded file part.
class FormFile {
 public:
  // The field the part belongs to.
  const std::string& name() const { return name_; }
  // The file name as the client sent it.
  const std::string& filename() const { return filename_; }
  // Every byte the part carried, also those past the storage cap that were dropped.
  uint64_t size() const { return size_; }
  // Bytes kept; less than size() only when the part went past the cap.
  uint64_t stored() const { return stored_; }
  // The temporary file holding the kept bytes.
  const std::string& path() const { return disk_.path(); }
  // The kept bytes as one buffer; at most `limit` of them from the start when a limit is given.
  Result<std::vector<uint8_t>> read(uint64_t limit = UINT64_MAX) const;
  // Copies the kept bytes to the descriptor's current position.
  Status copyTo(int fd) const;

 private:
  friend class FormBuilder;
  friend class Form;
  std::string name_;
  std::string filename_;
  uint64_t size_ = 0;
  uint64_t stored_ = 0;
  TempFile disk_;
};

class Form {
 public:
  // The first value of the field `name`; empty when absent.
  std::string_view value(std::string_view name) const;
  // The first file part of the field `name`, or null.
  const FormFile* file(std::string_view name) const;
  // Why the body could not be read as a form, if it could not.
  const std::optional<Error>& error() const { return error_; }
  // Every text field as its name and value, and every file part, in body order.
  std::vector<std::pair<std::string_view, std::string_view>> fields() const;
  std::vector<const FormFile*> files() const;

 private:
  friend class FormBuilder;
  struct field {
    std::string name;
    wipedText value;
  };
  std::vector<field> fields_;
  std::vector<std::unique_ptr<FormFile>> files_;
  std::optional<Error> error_;
};

// Assembles a Form from the pieces of its parts, in body order.
class FormBuilder {
 public:
  // `memoryLimit`: the text fields together; past it the form fails. `fileCap`: bytes kept of
  // one file part; the rest is counted and dropped.
  FormBuilder(size_t memoryLimit, uint64_t fileCap)
      : memoryLimit_(memoryLimit), fileCap_(fileCap) {}

  // One piece of a part. `filename` is null or empty for a text field. `offset` is the
  // piece's position within its part; a piece at offset 0 begins a new part unless the part
  // under way has received nothing yet under the same name.
  void piece(std::string_view name, const char* filename, uint64_t offset, std::string_view data);
  // Marks the form as unreadable; the first reason stays.
  void setError(Error err);
  bool failed() const { return form_.error_.has_value(); }
  Form finish() { return std::move(form_); }

 private:
  void filePiece(FormFile& file, std::string_view data);

  size_t memoryLimit_;
  uint64_t fileCap_;
  size_t memoryUsed_ = 0;
  Form form_;
  // The part under way: a text field (index into fields_) or a file (into files_).
  enum class partKind { None, Text, File } current_ = partKind::None;
  size_t currentIndex_ = 0;
  uint64_t currentBytes_ = 0;
  std::string currentName_;
  std::string currentFilename_;
};

// Reads a request body as a form while it arrives: the parser of the form encoding named by
// the request's Content-Type (multipart/form-data or application/x-www-form-urlencoded) hands
// the pieces of each part to a FormBuilder.
class FormReader {
 public:
  // `contentType`: the request's Content-Type header; the parser reads the multipart boundary
  // from the header of `connection`. With `multipartOnly` any other media type fails with
  // ErrNotMultipart; otherwise a media type that is no form gives an empty form.
  FormReader(MHD_Connection* connection, std::string_view contentType, bool multipartOnly,
             size_t memoryLimit, uint64_t fileCap);
  ~FormReader();
  FormReader(const FormReader&) = delete;
  FormReader& operator=(const FormReader&) = delete;

  // The next piece of the body, of any size.
  void feed(const char* data, size_t size);
  // Marks the form as unreadable; the first reason stays.
  void setError(Error err) { builder_.setError(std::move(err)); }
  bool failed() const { return builder_.failed(); }
  // After the last piece: the form, failed if the body ended inside a part.
  Form finish();

 private:
  // Whether the next piece of a URL-encoded body keeps it well formed: no raw NUL byte and
  // every "%" followed by two hexadecimal digits. The parser decodes such text as C strings
  // and passes anything else through as it finds it, so a raw NUL or a stray "%" would give a
  // value that depends on how the body was split (a browser writes %00 and %25).
  bool wellFormed(std::string_view piece);

  FormBuilder builder_;
  MHD_PostProcessor* parser_ = nullptr;
  bool urlencoded_ = false;
  int escapeDigits_ = 0;  // hexadecimal digits still owed to a "%" of a URL-encoded body
};

}  // namespace morvantile::webui::http
