// Writes a small starting corpus for each fuzz target into <dir>/<target>/: valid headers of
// both modes, identity tokens of all three forms, plain, compressed and signed payloads, frame
// headers, gzip bodies, containers sealed with the fixed secrets, encoded FEC frames, rendered
// frame pictures, ffprobe outputs, addresses, request guard headers and form bodies.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container/gzip.h"
#include "container/payload.h"
#include "crypt/header.h"
#include "crypt/identity.h"
#include "crypt/keyfile.h"
#include "crypt/stream.h"
#include "fec/encoder.h"
#include "fec/layout.h"
#include "fuzz_support.h"
#include "geometry/geometry.h"

using namespace morvantile;
using namespace std::string_view_literals;
namespace fs = std::filesystem;

namespace {

int failures = 0;

void write(const fs::path& dir, std::string_view name, std::span<const uint8_t> bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void write(const fs::path& dir, std::string_view name, std::string_view text) {
  write(dir, name,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

template <typename T>
bool ok(const Result<T>& r, std::string_view what) {
  if (r) return true;
  std::fprintf(stderr, "make_seeds: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               r.error().text().c_str());
  ++failures;
  return false;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus directory>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::vector<uint8_t> text(
      bytesOf("Seed text for the fuzzers, seed text for the fuzzers.\n").begin(),
      bytesOf("Seed text for the fuzzers, seed text for the fuzzers.\n").end());
  const crypt::KDFParams cheap{1, 8, 1};

  auto identity = crypt::GenerateIdentity();
  if (!ok(identity, "generating an identity")) return 1;

  // Headers: whole containers of both modes.
  crypt::SealOptions byPassphrase;
  byPassphrase.Passphrase = bytesOf("fuzz passphrase");
  byPassphrase.KDF = cheap;
  byPassphrase.ChunkSize = 1024;
  if (auto sealed = crypt::Seal(text, byPassphrase); ok(sealed, "sealing by passphrase")) {
    write(root / "fuzz_header", "passphrase", *sealed);
  }
  crypt::SealOptions byIdentity;
  byIdentity.Recipient = identity->Public();
  if (auto sealed = crypt::Seal(text, byIdentity); ok(sealed, "sealing to an identity")) {
    write(root / "fuzz_header", "hybrid", *sealed);
  }

  // Tokens.
  write(root / "fuzz_token", "public", identity->Public().String());
  write(root / "fuzz_token", "secret", identity->String().view());
  if (auto locked = crypt::LockIdentity(&*identity, bytesOf("fuzz passphrase"), cheap);
      ok(locked, "locking")) {
    write(root / "fuzz_token", "locked", *locked);
  }
  write(root / "fuzz_token", "wrapped", "  morvantile-public-v1:QUJD\r\nREVG\n  ");

  // Payloads.
  container::Metadata metadata;
  metadata.Name = "notes.txt";
  if (auto p = container::Pack(text, metadata); ok(p, "packing"))
    write(root / "fuzz_payload", "stored", *p);
  metadata.Compression = container::Compression::Gzip;
  if (auto p = container::Pack(text, metadata); ok(p, "packing"))
    write(root / "fuzz_payload", "gzip", *p);
  container::PackOptions signing;
  signing.Signer = &*identity;
  if (auto p = container::PackWith(text, metadata, signing); ok(p, "packing signed")) {
    write(root / "fuzz_payload", "signed", *p);
  }

  // Frame headers: an intact frame start and one with its first copy damaged.
  std::vector<uint8_t> frame(64);
  fec::writeHeader(frame, 7, 3, 12345);
  write(root / "fuzz_frame_header", "intact", frame);
  frame[2] ^= 0x40;
  write(root / "fuzz_frame_header", "damaged", frame);

  // gzip bodies behind a 4-byte limit: one member, and two members.
  if (auto gz = container::gzipCompress(text); ok(gz, "compressing")) {
    std::vector<uint8_t> seed{0, 0, 1, 0};
    seed.insert(seed.end(), gz->begin(), gz->end());
    write(root / "fuzz_gzip", "one", seed);
    seed.insert(seed.end(), gz->begin(), gz->end());
    write(root / "fuzz_gzip", "two", seed);
    seed[2] = 0;
    seed[3] = 60;
    write(root / "fuzz_gzip", "two-short", seed);
  }
  // Streams: containers sealed with the fixed passphrase (token cost) and to the fixed
  // identity, behind the byte that selects opening as they are; then plaintexts to seal and
  // edit (flags, chunk step, length / 4, text, edits).
  auto fixed = crypt::ParsePrivateIdentity(fuzz::kFixedIdentity);
  if (ok(fixed, "parsing the fixed identity")) {
    crypt::SealOptions byFixedPassphrase;
    byFixedPassphrase.Passphrase = bytesOf(fuzz::kFixedPassphrase);
    byFixedPassphrase.KDF = cheap;
    byFixedPassphrase.ChunkSize = 1024;
    std::vector<uint8_t> long3k(3000);
    for (size_t i = 0; i < long3k.size(); ++i) long3k[i] = static_cast<uint8_t>(i * 31);
    const auto sealWithPassphrase = [&](const char* name, const std::vector<uint8_t>& plain) {
      if (auto sealed = crypt::Seal(plain, byFixedPassphrase);
          ok(sealed, "sealing to the fixed passphrase")) {
        sealed->insert(sealed->begin(), 0);
        write(root / "fuzz_stream", name, *sealed);
      }
    };
    sealWithPassphrase("passphrase", text);
    sealWithPassphrase("passphrase-3k", long3k);
    crypt::SealOptions toFixed;
    toFixed.Recipient = fixed->Public();
    toFixed.ChunkSize = 1024;
    if (auto sealed = crypt::Seal(long3k, toFixed); ok(sealed, "sealing to the fixed identity")) {
      sealed->insert(sealed->begin(), 0);
      write(root / "fuzz_stream", "hybrid-3k", *sealed);
    }
  }
  std::vector<uint8_t> toSeal{1, 0, 14};
  toSeal.insert(toSeal.end(), text.begin(), text.end());
  write(root / "fuzz_stream", "seal-passphrase", toSeal);
  toSeal[0] = 3;
  toSeal[2] = 255;  // 1020 bytes in 1024-byte chunks: one chunk; edits follow
  for (uint8_t b : {0, 0, 60, 5, 1, 4, 10, 0, 2, 0, 80, 20}) toSeal.push_back(b);
  write(root / "fuzz_stream", "seal-hybrid-edited", toSeal);

  // FEC decoder: layout bytes (60, 2, 1, 25 make 107-byte frames, 3 + 2 frames per block),
  // then a payload to encode and damage, and the encoded frames as read.
  const std::vector<uint8_t> layoutBytes{60, 2, 1, 25};
  std::vector<uint8_t> encodeSeed = layoutBytes;
  encodeSeed.push_back(1);
  encodeSeed.push_back(50);
  encodeSeed.insert(encodeSeed.end(), text.begin(), text.end());
  for (uint8_t b : {2, 0, 0, 3, 40, 0x5a, 4, 100, 0x11, 7, 9, 1}) encodeSeed.push_back(b);
  write(root / "fuzz_fec_decoder", "encoded-damaged", encodeSeed);
  if (auto layout = fec::NewLayout(107, 3, 2, 0.26); ok(layout, "making a layout")) {
    if (auto frames = fec::Encode(text, *layout); ok(frames, "encoding frames")) {
      std::vector<uint8_t> asRead = layoutBytes;
      asRead.push_back(0);
      for (const fec::Frame& f : *frames)
        asRead.insert(asRead.end(), f.Bytes.begin(), f.Bytes.end());
      write(root / "fuzz_fec_decoder", "frames", asRead);
      asRead[4] = 2;  // with confidences
      write(root / "fuzz_fec_decoder", "frames-confidence", asRead);
    }
  }

  // Frame pictures: a rendered 48 x 40 frame (6-pixel margin, 4-pixel cells) as is, and moved
  // to another origin with a wider row stride, sampled on its own grid.
  geometry::Geometry g{48, 40, 6, 4};
  std::vector<uint8_t> symbols(static_cast<size_t>(g.Cells()));
  for (size_t i = 0; i < symbols.size(); ++i) symbols[i] = static_cast<uint8_t>((i * 7) % 4);
  if (auto picture = g.Render(symbols, [](uint8_t s) { return static_cast<uint8_t>(30 + 60 * s); });
      ok(picture, "rendering a frame")) {
    const auto grid = g.Grid();
    std::vector<uint8_t> seed{
        40, 32, 0, 0, 0, static_cast<uint8_t>(grid.Cols - 1), static_cast<uint8_t>(grid.Rows - 1),
        0};
    seed.insert(seed.end(), picture->pix.begin(), picture->pix.end());
    write(root / "fuzz_locate", "rendered", seed);
    seed[3] = 0x30;
    seed[4] = 0xd0;
    seed[7] = 1;
    write(root / "fuzz_locate", "rendered-moved", seed);
  }

  // ffprobe's JSON as it prints it.
  write(root / "fuzz_probe", "mp4",
        "{\n    \"programs\": [\n\n    ],\n    \"streams\": [\n        {\n            \"width\": "
        "1280,\n"
        "            \"height\": 720,\n            \"nb_frames\": \"770\"\n        }\n    ]\n}\n");
  write(root / "fuzz_probe", "mkv", "{\"streams\":[{\"width\":64,\"height\":48}]}");
  write(root / "fuzz_probe", "na",
        "{\"streams\":[{\"width\":8,\"height\":6,\"nb_frames\":\"N/A\"}]}");
  write(root / "fuzz_probe", "none", "{\n\n}\n");

  // Addresses (mode byte 0) and addresses as bytes (mode byte 1: IPv4, then IPv6).
  for (const auto& [name, address] :
       {std::pair<const char*, std::string_view>{"https", "\0https://8.8.8.8/watch?v=abc#t=1"sv},
        {"v6", "\0https://[64:ff9b::7f00:1]:443/a%20b?q=%2F"sv},
        {"userinfo", "\0HTTPS://user:pw@b%C3%BCcher.example/%7Efoo"sv},
        {"zone", "\0https://[fe80::1%25en0]:8080/"sv}}) {
    write(root / "fuzz_address", name, address);
  }
  const std::vector<uint8_t> ips{1,    127,  0,    0, 1,    0x20, 0x01, 0,    0,    0x41, 0x36,
                                 0xe3, 0x78, 0x80, 0, 0x63, 0xbf, 0x3f, 0xff, 0xfd, 0xd2};
  write(root / "fuzz_address", "ips", ips);

  // Guard headers: flags (Host headers, where the server's token goes), port 50123, then Host,
  // Origin, cookie, token header and query, one a line.
  const auto guardSeed = [&](const char* name, uint8_t flags, std::string_view lines) {
    std::string seed{static_cast<char>(flags), static_cast<char>(0xc3), static_cast<char>(0xcb)};
    seed.append(lines);
    write(root / "fuzz_guard", name, seed);
  };
  guardSeed("cookie", 1 | 4, "127.0.0.1:50123\n\n\n\n");
  guardSeed("localhost-origin", 1 | 8, "localhost:50123\nhttp://localhost:50123\n\n\n");
  guardSeed("v6-host", 1 | 16, "[::1]:50123\n\n\n\n");
  guardSeed("https-origin", 1 | 4, "localhost:50123\nhttps://localhost:50123\n\n\n");
  guardSeed("null-origin", 1 | 16, "127.0.0.1:50123\nnull\n\n\n");
  guardSeed("two-hosts", 2 | 4, "127.0.0.1:50123\n\n\n\n");
  guardSeed("near-token", 1,
            "127.0.0.1:50123\n\nmorvantile_token=5f0c9a7e21d34b8896a0e3c47d1b2f66\n"
            "5f0c9a7e21d34b8896a0e3c47d1b2f6\n5F0C9A7E21D34B8896A0E3C47D1B2F65");

  // Form bodies: Content-Type choice and route (multipart only: 4), memory budget (16 bytes a
  // step, 255 a sealing route's), file cap (255 the upload limit), piece sizes, the boundary or
  // Content-Type and a line feed, then the body.
  const auto formSeed = [&](const char* name, uint8_t flags, uint8_t memory, uint8_t cap,
                            std::initializer_list<uint8_t> pieces, std::string_view head,
                            std::string_view body) {
    std::string seed{static_cast<char>(flags), static_cast<char>(memory), static_cast<char>(cap),
                     static_cast<char>(pieces.size())};
    for (uint8_t p : pieces) seed.push_back(static_cast<char>(p));
    seed.append(head).append("\n").append(body);
    write(root / "fuzz_form", name, seed);
  };
  constexpr std::string_view boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  const std::string sealBody =
      "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "Seed text for the fuzzers, seed text for the fuzzers.\n\r\n"
      "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
      "Content-Disposition: form-data; name=\"passphrase\"\r\n\r\n"
      "correct horse battery\r\n"
      "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
      "Content-Disposition: form-data; name=\"noCompress\"\r\n\r\n"
      "1\r\n"
      "------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n";
  formSeed("seal", 4, 255, 255, {6, 0, 40}, boundary, sealBody);
  formSeed("seal-tight", 0, 2, 8, {2, 17}, boundary, sealBody);
  formSeed("open-url", 4, 255, 255, {}, "xYz",
           "--xYz\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\n"
           "https://8.8.8.8/watch?v=abc\r\n"
           "--xYz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n\r\n"
           "--xYz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mrvt\"\r\n\r\n"
           "MRVT\x00\x01\r\n\r\n--xYz--\r\n"sv);
  formSeed("install", 1, 255, 255, {0, 3}, "", "noPassphrase=1&force=1");
  formSeed("install-passphrase", 1, 4, 255, {1}, "",
           "passphrase=correct+horse%21%20&identity=morvantile-secret-v1%3AQUJD&force");
  formSeed(
      "mixed-case-type", 2, 255, 255, {9}, "Multipart/Form-Data; boundary=b",
      "--b\r\nContent-Disposition: form-data; name=\"profile\"\r\n\r\nyoutube-1080p\r\n--b--\r\n");
  formSeed("not-multipart", 6, 255, 255, {}, "application/x-www-form-urlencoded", "passphrase=x");
  formSeed("truncated", 0, 255, 255, {4}, "b",
           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nabc");
  return failures == 0 ? 0 : 1;
}
