/*
 * Reads and writes the geosite file format. `Open` loads a file into memory under a size limit and
 * gives the bytes to `NewReader`, which parses the index and remembers where the items area
 * begins; `Read` then decodes one code's items on demand from the kept bytes. `Compile` turns such
 * items into rule conditions, and `Write` produces the format the reader takes.
 */
#include "tarvex/common/geosite/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarvex/common/tvx/binary.h"

namespace tarvex::common::geosite {
namespace {

Result<std::string> ReadText(tvx::ByteReader& in) {
  TVX_ASSIGN_OR_RETURN(uint64_t length, in.ReadVarint());
  // Compared as 64-bit numbers before the cast to `size_t`, so a huge length cannot be cut down to
  // a small one. With length 9 and two bytes left this returns the end-of-data error.
  if (length > in.Remaining()) return tvx::ErrUnexpectedEnd();
  TVX_ASSIGN_OR_RETURN(auto bytes, in.ReadBytes(static_cast<size_t>(length)));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void AppendText(std::vector<uint8_t>* out, const std::string& s) {
  tvx::AppendVarint(out, s.size());
  out->insert(out->end(), s.begin(), s.end());
}

}  // namespace

Result<Reader::Opened> Reader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> data;
  uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal interrupted the call before it delivered bytes, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because `close` may overwrite `errno`.
      int err = errno;
      ::close(fd);
      return Error::New("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // Tested before the append, so `data` does not grow past the limit even when the file grows
    // while being read.
    if (data.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return Error::New("read " + path + ": file larger than " + std::to_string(kMaxFileBytes) +
                        " bytes");
    }
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return NewReader(std::move(data));
}

Result<Reader::Opened> Reader::NewReader(std::vector<uint8_t> data) {
  auto reader = std::unique_ptr<Reader>(new Reader());
  Opened opened;
  tvx::ByteReader in(data);
  auto version = in.ReadByte();
  if (!version.ok()) return Error::Wrap("read index", version.error());
  if (*version != 0) return Error::New("unknown version");
  // The smallest entry: an empty name, an offset and a count, one byte each.
  auto count = in.ReadCount(3, SIZE_MAX);
  if (!count.ok()) return Error::Wrap("read index", count.error());
  for (size_t i = 0; i < *count; ++i) {
    auto code = ReadText(in);
    if (!code.ok()) return Error::Wrap("read index", code.error());
    auto offset = in.ReadVarint();
    if (!offset.ok()) return Error::Wrap("read index", offset.error());
    auto items = in.ReadVarint();
    if (!items.ok()) return Error::Wrap("read index", items.error());
    // `emplace` keeps the first entry of a repeated name, and `codes` takes a name only when it
    // was inserted, so the two agree.
    if (reader->index_.emplace(*code, Entry{*offset, *items}).second) {
      opened.codes.push_back(std::move(*code));
    }
  }
  // The index has just been consumed, so the position is the first byte of the items area. It is
  // taken before `data`, which `in` reads from, is moved away.
  reader->items_start_ = in.Offset();
  reader->data_ = std::move(data);
  opened.reader = std::move(reader);
  return opened;
}

Result<std::vector<Item>> Reader::Read(const std::string& code) const {
  auto it = index_.find(code);
  // `closed_` must be tested before the area is formed: the index survives `Close`, but the bytes
  // it refers to do not.
  if (closed_ || it == index_.end()) return Error::New("code " + code + " not exists!");
  std::span<const uint8_t> area(data_.data() + items_start_, data_.size() - items_start_);
  if (it->second.offset > area.size()) return Error::New("read code " + code + ": bad offset");
  tvx::ByteReader in(area.subspan(static_cast<size_t>(it->second.offset)));
  uint64_t count = it->second.count;
  if (count == 0) {
    auto n = in.ReadVarint();
    if (!n.ok()) return Error::Wrap("read code " + code, n.error());
    count = *n;
  }
  // Each item takes at least its type and length bytes.
  if (count > in.Remaining() / 2) {
    return Error::New("read code " + code + ": " + std::to_string(count) +
                      " items exceed the data left");
  }
  std::vector<Item> items;
  items.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    auto type = in.ReadByte();
    if (!type.ok()) return Error::Wrap("read code " + code, type.error());
    auto value = ReadText(in);
    if (!value.ok()) return Error::Wrap("read code " + code, value.error());
    items.push_back({*type, std::move(*value)});
  }
  return items;
}

// There is no lock, so callers must keep this apart from a running `Read`. `clear` alone keeps the
// capacity, hence the request to shrink.
Status Reader::Close() {
  closed_ = true;
  data_.clear();
  data_.shrink_to_fit();
  return Ok();
}

option::DefaultRule Compile(const std::vector<Item>& items) {
  option::DefaultRule rule;
  for (const auto& item : items) {
    switch (item.type) {
      case kItemDomain:
        rule.domain.push_back(item.value);
        break;
      case kItemDomainSuffix:
        rule.domain_suffix.push_back(item.value);
        break;
      case kItemDomainKeyword:
        rule.domain_keyword.push_back(item.value);
        break;
      case kItemDomainRegex:
        rule.domain_regex.push_back(item.value);
        break;
      default:
        break;
    }
  }
  return rule;
}

std::vector<uint8_t> Write(const std::map<std::string, std::vector<Item>>& codes) {
  std::vector<uint8_t> index, items;
  tvx::AppendByte(&index, 0);
  tvx::AppendVarint(&index, codes.size());
  for (const auto& [code, list] : codes) {
    AppendText(&index, code);
    // The offset is the size of `items` before this code's own are added. If "ads" holds a 2-byte
    // and a 7-byte text, they take 4 and 9 bytes, so the next code gets offset 13.
    tvx::AppendVarint(&index, items.size());
    tvx::AppendVarint(&index, list.size());
    for (const auto& item : list) {
      tvx::AppendByte(&items, item.type);
      AppendText(&items, item.value);
    }
  }
  // Offsets count from the start of the items area, so putting the index in front leaves them
  // valid.
  index.insert(index.end(), items.begin(), items.end());
  return index;
}

}  // namespace tarvex::common::geosite
