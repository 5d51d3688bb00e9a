#include "core/png_encoding.h"

#include <stdexcept>

#include <zlib.h>

#include "core/per_thread.h"

namespace quorin::core {
namespace {

// Per thread, the buffers that encoding an image fills and drops: taken from
// the heap afresh for each image, they were given back to the system (the
// heap is tuned to give memory back) and faulted in again every time. Only
// buffers of a few MiB are kept between images.
struct EncodingScratch {
  std::string rows;
  std::string deflated;
};

constexpr std::size_t kMostKeptScratch = 4u << 20;

using ScratchOfThread = PerThread<EncodingScratch>;

// This thread's buffers, or `own` where the thread cannot have any.
EncodingScratch& ScratchOr(EncodingScratch& own) {
  EncodingScratch* const kept = ScratchOfThread::FindOrMake();
  return kept != nullptr ? *kept : own;
}

void ForgetIfLarge(std::string& buffer) {
  if (buffer.capacity() > kMostKeptScratch) std::string().swap(buffer);
}

void AppendBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFFu);
}

void AppendChunk(std::string& png, const char* type, const std::string& data) {
  AppendBigEndian(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = png.size();
  png.append(type, 4);
  png += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(png.data() + type_at),
              static_cast<uInt>(4 + data.size()));
  AppendBigEndian(png, static_cast<std::uint32_t>(crc));
}

// Each row behind the filter byte "Up" (the difference to the row above), which
// turns the long runs of a label image into zeros that deflate to little.
// Every byte of `rows` is written.
void FilteredRows(const std::vector<std::uint16_t>& pixels, std::size_t width, std::size_t height,
                  int bits, std::string& rows) {
  const std::size_t bytes_per_pixel = bits == 16 ? 2 : 1;
  const std::size_t row_bytes = width * bytes_per_pixel;
  rows.resize(height * (row_bytes + 1));
  std::string previous(row_bytes, '\0');
  std::string current(row_bytes, '\0');
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint16_t* row = pixels.data() + y * width;
    if (bits == 16) {
      for (std::size_t x = 0; x < width; ++x) {
        current[2 * x] = static_cast<char>(row[x] >> 8);
        current[2 * x + 1] = static_cast<char>(row[x] & 0xFFu);
      }
    } else {
      for (std::size_t x = 0; x < width; ++x) current[x] = static_cast<char>(row[x]);
    }
    char* out = rows.data() + y * (row_bytes + 1);
    out[0] = 2;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      out[i + 1] = static_cast<char>(static_cast<unsigned char>(current[i]) -
                                     static_cast<unsigned char>(previous[i]));
    }
    previous.swap(current);
  }
}

void AppendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFFu);
}

// With zlib's header and trailer when `raw` is false, else the bare deflate stream.
std::string Deflated(const std::string& data, std::string& out, bool raw = false) {
  z_stream stream{};
  constexpr int kWindowBits = 15;
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, raw ? -kWindowBits : kWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: no memory");
  }
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  std::string deflated = result == Z_STREAM_END ? out.substr(0, written) : std::string();
  ForgetIfLarge(out);
  if (result != Z_STREAM_END) throw std::runtime_error("zlib could not compress an image");
  return deflated;
}

}  // namespace

std::string GreyPng(const std::vector<std::uint16_t>& pixels, std::size_t width, std::size_t height,
                    int bits) {
  if ((bits != 8 && bits != 16) || pixels.size() != width * height || width == 0 || height == 0 ||
      width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
    throw std::invalid_argument("not an image that a grey PNG holds");
  }
  // One deflate call takes at most 4 GiB; the callers' images are far smaller.
  EncodingScratch own;
  EncodingScratch& scratch = ScratchOr(own);
  std::string& rows = scratch.rows;
  FilteredRows(pixels, width, height, bits, rows);
  if (rows.size() > 0xFFFFFFFFu) {
    std::string().swap(rows);
    throw std::invalid_argument("the image is too large");
  }
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  AppendBigEndian(header, static_cast<std::uint32_t>(width));
  AppendBigEndian(header, static_cast<std::uint32_t>(height));
  header += static_cast<char>(bits);
  header.append("\0\0\0\0", 4);  // grey, deflate, adaptive filters, no interlace
  AppendChunk(png, "IHDR", header);
  std::string deflated;
  try {
    deflated = Deflated(rows, scratch.deflated);
  } catch (...) {
    std::string().swap(rows);
    throw;
  }
  ForgetIfLarge(rows);
  AppendChunk(png, "IDAT", deflated);
  AppendChunk(png, "IEND", "");
  return png;
}

std::string Gzipped(const std::string& data) { return GzippedWithHead("", DeflatedTailOf(data)); }

DeflatedTail DeflatedTailOf(const std::string& data) {
  if (data.size() > 0xFFFFFFFFu) throw std::invalid_argument("too large for one gzip call");
  DeflatedTail tail;
  EncodingScratch own;
  tail.deflated = Deflated(data, ScratchOr(own).deflated, true);
  tail.crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                              reinterpret_cast<const Bytef*>(data.data()),
                                              static_cast<uInt>(data.size())));
  tail.size = data.size();
  return tail;
}

std::string GzippedWithHead(const std::string& head, const DeflatedTail& tail) {
  constexpr std::size_t kMostStored = 0xFFFF;
  if (head.size() > kMostStored) throw std::invalid_argument("too long a head for a gzip file");
  // Member header: deflate, no flags, no time, unknown system.
  std::string file("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  uLong crc = crc32(0L, Z_NULL, 0);
  if (!head.empty()) {
    // A stored block that is not the last: its 3 header bits, padding to the
    // byte, then its length and that length's complement. It ends on a byte
    // boundary, where the tail's own blocks begin.
    file += '\0';
    const auto length = static_cast<std::uint32_t>(head.size());
    AppendLittleEndian(file, length, 2);
    AppendLittleEndian(file, ~length & 0xFFFFu, 2);
    file += head;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  }
  file += tail.deflated;
  crc = crc32_combine(crc, tail.crc, static_cast<z_off_t>(tail.size));
  AppendLittleEndian(file, static_cast<std::uint32_t>(crc), 4);
  // The length modulo 2^32, as gzip keeps it.
  AppendLittleEndian(file, static_cast<std::uint32_t>((head.size() + tail.size) & 0xFFFFFFFFu), 4);
  return file;
}

}  // namespace quorin::core
