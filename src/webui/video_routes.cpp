// The video API: which outside tools are installed, what a video would cost, encoding a file
// to a video for the browser to download, and decoding a video (uploaded, or downloaded from
// its address) back to the file.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/video.h"
#include "codec/codec.h"
#include "common/io.h"
#include "common/oserror.h"
#include "fetch/fetch.h"
#include "profile/profile.h"
#include "tools/process.h"
#include "video/find.h"
#include "video/video.h"
#include "webui/api.h"
#include "webui/limits.h"
#include "webui/server.h"

namespace morvantile::webui {
namespace {

// A local video file for decoding and what holds it: an uploaded copy or a download
// directory, removed when this goes.
struct localVideo {
  std::string path;
  TempFile copy;
  std::optional<app::Downloaded> download;
};

// A local file holding the request's video: a copy of the upload, or the download of its
// address into a fresh directory.
apiResult<localVideo> localCopy(const tools::CancelToken& ctx, const sealRequest& req) {
  localVideo local;
  if (!req.url.empty()) {
    auto ytdlp = fetch::Find();
    if (!ytdlp) return failWith(503, ytdlp.error());
    // The download directory ("morvantile-dl-*") is removed at once when the download fails,
    // else with the returned holder.
    auto got = app::Download(ctx, *ytdlp, req.url);
    if (!got) return failWith(ctx.cancelled() ? 408 : 400, got.error());
    local.path = got->path;
    local.download.emplace(std::move(*got));
    return local;
  }
  auto copy = TempFile::create("morvantile-in-", uploadExtension(req.name));
  if (!copy) return failWith(500, copy.error());
  if (auto st = req.file->copyTo(copy->fd()); !st) return failWith(500, st.error());
  if (auto st = copy->close(); !st) return failWith(500, st.error());
  local.path = copy->path();
  local.copy = std::move(*copy);
  return local;
}

// The profile the form names, its codec and the outside tools: 503 when FFmpeg is missing, 400
// for an unknown profile.
apiResult<app::VideoSetup> videoSetup(const http::Request& r) {
  auto setup = app::PrepareVideo(std::string(r.form().value("profile")));
  if (!setup)
    return failWith(Is(setup.error(), video::ErrFFmpegNotFound) ? 503 : 400, setup.error());
  return std::move(*setup);
}

}  // namespace

// The extension of an upload's copy: the name's own, lower-cased, when it is 1 to 5
// characters long with its dot; else ".mp4".
std::string uploadExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return ".mp4";
  std::string ext(name.substr(dot));
  if (ext.empty() || ext.size() > 5) return ".mp4";
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

// Encodes `sealed` into the video at `output` through the use case's producer/writer pipeline:
// a producer task reads the container a block at a time and renders the frames onto a queue of
// two items while this thread feeds FFmpeg; the producer stops and is joined whatever ends the
// writer, and an ended `ctx` kills FFmpeg.
Status encodeToPath(const tools::CancelToken& ctx, const codec::Codec& codec,
                    const std::string& ffmpeg, const std::string& output, replyFile& sealed) {
  if (::lseek(sealed.file.fd(), 0, SEEK_SET) != 0)
    return fail(systemError("rewind the sealed container", errno));
  FileSource source(sealed.file.fd(), sealed.file.path());
  // CRF 0 and an empty preset take the writer's defaults, CRF 18 and "medium".
  return app::EncodeVideo(ctx, codec, source, sealed.size, ffmpeg,
                          app::WriteOptionsFor(codec.Profile(), output, 0, ""))
      .status;
}

void Server::videoRoutes() {
  using http::Body;
  auto bind = [this](void (Server::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
  };
  mux_.handle("GET /api/tools", bind(&Server::handleTools));
  mux_.handle("POST /api/estimate", bind(&Server::handleEstimate), Body::Multipart,
              kSealFormMemory);
  mux_.handle("POST /api/encode", bind(&Server::handleEncode), Body::Multipart, kSealFormMemory,
              true);
  mux_.handle("POST /api/decode", bind(&Server::handleDecode), Body::Multipart, kSealFormMemory,
              true);
}

void Server::handleTools(http::ResponseWriter& w, http::Request&) {
  // Keys in byte order, as for any key-value map.
  nlohmann::ordered_json body;
  auto ytdlp = fetch::Find();
  auto found = video::Find();
  body["ffmpeg"] = found.has_value();
  if (found) body["ffmpegPath"] = found->ffmpeg;
  if (!found) body["reason"] = found.error().text();
  body["ytdlp"] = ytdlp.has_value();
  if (ytdlp) body["ytdlpPath"] = *ytdlp;
  if (!ytdlp) body["ytdlpReason"] = ytdlp.error().text();
  writeJSON(w, 200, body);
}

void Server::handleEstimate(http::ResponseWriter& w, http::Request& r) {
  auto req = readSealRequest(r);
  if (!req) return fail(w, 400, req.error());
  auto p = profile::Lookup(r.form().value("profile"));
  if (!p) return fail(w, 400, p.error());
  auto sealed = seal(*req);
  if (!sealed) return fail(w, sealed.error().status, sealed.error().err);
  const auto sealedSize = static_cast<int64_t>(sealed->size);
  profile::CostEstimate e = p->Estimate(static_cast<int64_t>(req->size()), sealedSize);
  nlohmann::ordered_json body;
  body["evidence"] = std::string(profile::String(p->Evidence));
  body["fps"] = p->FPS;
  body["frames"] = e.Frames;
  body["height"] = p->Height;
  body["profile"] = p->Name;
  body["sealed"] = sealedSize;
  body["seconds"] = e.Seconds;
  body["width"] = p->Width;
  writeJSON(w, 200, body);
}

void Server::handleEncode(http::ResponseWriter& w, http::Request& r) {
  auto req = readSealRequest(r);
  if (!req) return fail(w, 400, req.error());
  auto setup = videoSetup(r);
  if (!setup) return fail(w, setup.error().status, setup.error().err);
  const auto& frameCodec = setup->codec;
  const video::ToolPaths* found = &setup->tools;
  auto sealed = seal(*req);
  if (!sealed) return fail(w, sealed.error().status, sealed.error().err);
  auto out = TempFile::create("morvantile-", ".mp4");
  if (!out) return fail(w, 500, out.error());
  if (auto st = out->close(); !st) return fail(w, 500, st.error());
  if (auto st = encodeToPath(r.context(), *frameCodec, found->ffmpeg, out->path(), *sealed); !st) {
    return fail(w, 500, st.error());
  }
  sealed->file.remove();
  if (auto st = out->reopen(); !st) return fail(w, 500, st.error());
  struct stat info {};
  if (::fstat(out->fd(), &info) != 0) return fail(w, 500, pathError("stat", out->path(), errno));
  const auto size = static_cast<uint64_t>(info.st_size);
  w.setHeader("Content-Type", "video/mp4");
  w.setHeader("Content-Length", std::to_string(size));
  w.setHeader("Content-Disposition", attachment(req->name + ".mp4"));
  w.writeFile(200, std::move(*out), size);
}

void Server::handleDecode(http::ResponseWriter& w, http::Request& r) {
  auto req = readDecodeRequest(r);
  if (!req) return fail(w, 400, req.error());
  auto setup = videoSetup(r);
  if (!setup) return fail(w, setup.error().status, setup.error().err);
  const auto& frameCodec = setup->codec;
  const video::ToolPaths* found = &setup->tools;
  const profile::Profile* p = &setup->profile;
  auto local = localCopy(r.context(), *req);
  if (!local) return fail(w, local.error().status, local.error().err);
  app::VideoDecoding decoding(frameCodec);
  if (auto st = decoding.Read(r.context(), *found, local->path); !st)
    return fail(w, 400, st.error());
  // The container goes to a temporary file and is opened from there chunk by chunk.
  auto container = TempFile::create("morvantile-", ".mrvt");
  if (!container) return fail(w, 500, container.error());
  FileSink sink(container->fd(), container->path());
  if (auto recovered = decoding.FinishTo(sink); !recovered) {
    const video::Info& info = decoding.info();
    if (info.Width == p->Width && info.Height == p->Height) return fail(w, 400, recovered.error());
    return fail(
        w, 400,
        Error::wrapping(
            fmt::format("{} (this video is {}x{} and the {} profile encodes at {}x{}, so either it "
                        "has been rescaled by a platform or the profile is wrong)",
                        recovered.error().text(), info.Width, info.Height, p->Name, p->Width,
                        p->Height),
            recovered.error()));
  }
  local->copy.remove();
  local->download.reset();
  auto payload = open(container->fd(), "the decoded container", *req);
  if (!payload) return fail(w, payload.error().status, payload.error().err);
  container->remove();
  w.setHeader("X-Morvantile-Frames", std::to_string(decoding.seen()));
  w.setHeader("X-Morvantile-Unreadable", std::to_string(decoding.unreadable()));
  w.setHeader("X-Morvantile-Discarded", std::to_string(std::max<int64_t>(0, decoding.discarded())));
  writeOpened(w, std::move(*payload));
}

}  // namespace morvantile::webui
