#include "engine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>

namespace ptpsim::detail {

namespace {

// Standard operation names, as "fail" and "stats" know them.
const std::map<std::uint16_t, const char*>& standardNames() {
  // Never destroyed: the report at process end still names operations.
  static const std::map<std::uint16_t, const char*>& names = *new std::map<std::uint16_t, const char*>{
      {0x1001, "GetDeviceInfo"},     {0x1002, "OpenSession"},       {0x1003, "CloseSession"},
      {0x1004, "GetStorageIDs"},     {0x1005, "GetStorageInfo"},    {0x1006, "GetNumObjects"},
      {0x1007, "GetObjectHandles"},  {0x1008, "GetObjectInfo"},     {0x1009, "GetObject"},
      {0x100A, "GetThumb"},          {0x100B, "DeleteObject"},      {0x1014, "GetDevicePropDesc"},
      {0x1015, "GetDevicePropValue"}, {0x1016, "SetDevicePropValue"}, {0x101B, "GetPartialObject"},
  };
  return names;
}

std::string hex4(std::uint16_t code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", code);
  return buf;
}

std::string ptpDate(std::uint32_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

}  // namespace

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += t[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += t[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

json fileAnswer(const std::string& bytes, bool digest) {
  if (!digest) return {{"ok", true}, {"size", bytes.size()}, {"data", base64(bytes)}};
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return {{"ok", true}, {"size", bytes.size()}, {"fnv1a64", hex}};
}

std::string extensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : upper(name.substr(dot + 1));
}

std::uint16_t formatForName(const std::string& name) {
  const std::string e = extensionOf(name);
  if (e == "JPG" || e == "JPEG") return ofc::Jpeg;
  if (e == "CR3" || e == "CR2") return ofc::Cr3;
  if (e == "HIF" || e == "HEIF" || e == "HEIC") return ofc::Heif;
  return ofc::Undefined;
}

std::string filler(const std::string& seed, std::uint64_t offset, std::size_t n) {
  std::uint64_t x = 0xcbf29ce484222325ull;
  for (unsigned char c : seed) x = (x ^ c) * 0x100000001b3ull;
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v = (x ^ (offset + i)) * 0xD6E8FEB86659FD93ull;
    v ^= v >> 32;
    out[i] = static_cast<char>(v & 0xFF);
  }
  return out;
}

std::optional<std::string> pictureFitting(const sim::JpegSpec& spec, std::uint64_t size) {
  for (int scale : {1, 2, 8, 20}) {
    sim::JpegSpec s = spec;
    s.width = std::max(16, spec.width / scale);
    s.height = std::max(16, spec.height / scale);
    std::string jpeg = sim::makeJpeg(s);
    const std::uint64_t rest = size >= jpeg.size() ? size - jpeg.size() : 0;
    if (jpeg.size() >= 4 && jpeg.size() <= size && (rest == 0 || rest >= 4)) return jpeg;
  }
  return std::nullopt;
}

std::string paddedSlice(const std::string& picture, std::uint64_t size, std::uint64_t offset, std::size_t n) {
  // Layout: SOI, APP15 segments of at most 65537 bytes (none under 4), the
  // rest of the picture.
  const std::uint64_t pad = size - picture.size();
  std::string out;
  out.reserve(n);
  std::uint64_t at = offset;
  const std::uint64_t end = offset + n;
  while (at < end) {
    if (at < 2) {
      out += picture[static_cast<std::size_t>(at++)];
    } else if (at >= 2 + pad) {
      const std::size_t from = static_cast<std::size_t>(at - pad);
      const std::size_t take = static_cast<std::size_t>(end - at);
      out.append(picture, from, take);
      at += take;
    } else {
      // Which segment, and where in it: every segment is 65537 bytes but the
      // last one or two, which share what is left so that none is under 4.
      const std::uint64_t into = at - 2;
      std::uint64_t segStart = (into / 65537) * 65537;
      std::uint64_t left = pad - segStart;
      std::uint64_t seg = std::min<std::uint64_t>(left, 65537);
      if (left - seg > 0 && left - seg < 4) seg -= 4;
      if (into >= segStart + seg) {  // the short segment after a shortened one
        segStart += seg;
        seg = pad - segStart;
      }
      const std::uint64_t pos = into - segStart, len = seg - 2;
      const std::uint64_t stop = std::min<std::uint64_t>(end, 2 + segStart + seg);
      const char head[4] = {static_cast<char>(0xFF), static_cast<char>(0xEF), static_cast<char>((len >> 8) & 0xFF),
                            static_cast<char>(len & 0xFF)};
      for (std::uint64_t p = pos; p < 4 && at < stop; ++p, ++at) out += head[p];
      out.append(static_cast<std::size_t>(stop - at), '\0');
      at = stop;
    }
  }
  return out;
}

Engine::Engine() = default;

std::string Engine::name() const {
  Lock lk(m_);
  return name_;
}

UsbIdentity Engine::usb() const {
  Lock lk(m_);
  return usb_;
}

bool Engine::present() const {
  Lock lk(m_);
  return present_;
}

std::uint64_t Engine::generation() const {
  Lock lk(m_);
  return generation_;
}

double Engine::linkBytesPerSecond() const {
  Lock lk(m_);
  return linkBps_;
}

bool Engine::hostSendsData(const Operation& op) const {
  Lock lk(m_);
  return receivesData(op.code);
}

Reply Engine::answer(std::uint16_t code, std::vector<std::uint32_t> params) {
  Reply r;
  r.code = code;
  r.params = std::move(params);
  return r;
}

Reply Engine::withData(std::string data, std::vector<std::uint32_t> params) {
  Reply r = answer(rc::OK, std::move(params));
  r.data = std::move(data);
  return r;
}

Reply Engine::perform(const Operation& op, std::string_view hostData) {
  std::optional<std::uint32_t> failCode;
  std::uint32_t slowMs = 0;
  {
    Lock lk(m_);
    ++calls_[op.code];
    if (!present_) return answer(rc::GeneralError);
    auto take = [&](std::map<std::uint16_t, Armed>& table) -> std::optional<std::uint32_t> {
      auto it = table.find(op.code);
      if (it == table.end()) return std::nullopt;
      const std::uint32_t v = it->second.value;
      if (--it->second.times <= 0) table.erase(it);
      return v;
    };
    failCode = take(fails_);
    slowMs = take(slows_).value_or(0);
  }
  if (slowMs) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
  Reply reply;
  {
    Lock lk(m_);
    if (!present_) return answer(rc::GeneralError);
    if (failCode) {
      reply = answer(static_cast<std::uint16_t>(*failCode));
    } else if (!session_ && op.code != 0x1001 && op.code != 0x1002) {
      reply = answer(rc::SessionNotOpen);
    } else {
      reply = run(op, hostData);
    }
    if (cut_ && reply.data && reply.data->size() > *cut_) {
      // The link goes in the middle of this data phase: the body is gone.
      reply.cutAfter = *cut_;
      cut_.reset();
      present_ = false;
      session_ = false;
      sessionChanged(false);
      notify();
    }
  }
  flushNotify();
  return reply;
}

std::optional<Event> Engine::takeEvent() {
  Lock lk(m_);
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  return e;
}

void Engine::hostGone() {
  {
    Lock lk(m_);
    if (!session_) return;
    session_ = false;
    sessionChanged(false);
  }
}

void Engine::setNotify(std::function<void()> notify) {
  Lock lk(m_);
  notify_ = std::move(notify);
}

void Engine::setPresent(bool present) {
  {
    Lock lk(m_);
    if (present && !present_) ++generation_;
    if (!present && session_) {
      session_ = false;
      sessionChanged(false);
    }
    present_ = present;
    events_.clear();
    notify();
  }
  flushNotify();
}

void Engine::notify() { notifyPending_ = true; }

void Engine::flushNotify() {
  std::function<void()> fn;
  {
    Lock lk(m_);
    if (!notifyPending_) return;
    notifyPending_ = false;
    fn = notify_;
  }
  if (fn) fn();
}

void Engine::queueEvent(Event e) {
  events_.push_back(std::move(e));
  while (events_.size() > kMaxEvents) events_.pop_front();
  notify();
}

std::string Engine::operationName(std::uint16_t code) const {
  auto it = standardNames().find(code);
  return it == standardNames().end() ? std::string() : std::string(it->second);
}

std::optional<std::uint16_t> Engine::operationCode(const std::string& text) const {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str() + 2, &end, 16);
    if (end && *end == 0 && v <= 0xFFFF) return static_cast<std::uint16_t>(v);
    return std::nullopt;
  }
  for (std::uint32_t code = 0x1000; code <= 0xFFFF; ++code)
    if (auto n = operationName(static_cast<std::uint16_t>(code)); !n.empty() && n == text)
      return static_cast<std::uint16_t>(code);
  return std::nullopt;
}

bool Engine::arm(const std::string& kind, const std::string& op, std::uint32_t value, int times,
                 std::string* error) {
  auto code = operationCode(op);
  if (!code) {
    if (error) *error = "no operation " + op;
    return false;
  }
  Lock lk(m_);
  auto& table = kind == "slow" ? slows_ : fails_;
  if (times <= 0)
    table.erase(*code);
  else
    table[*code] = Armed{value, times};
  return true;
}

void Engine::armCut(std::size_t afterBytes) {
  Lock lk(m_);
  cut_ = afterBytes;
}

void Engine::countInto(sim::Accounting& accounting) const {
  std::map<std::uint16_t, std::size_t> calls;
  {
    Lock lk(m_);
    calls = calls_;
  }
  for (const auto& [code, n] : calls) {
    std::string label = operationName(code);
    if (label.empty()) label = hex4(code);
    for (std::size_t i = 0; i < n; ++i) accounting.countCall(label);
  }
}

std::string Engine::bodyLabel() const { return name_; }

// ---- object store

void Engine::clearStore() {
  storages_.clear();
  objects_.clear();
  hostObjects_.clear();
  cardCaptures_.clear();
  cache_.clear();
}

std::uint32_t Engine::addStorage(const std::string& label) {
  Storage s;
  s.id = 0x00010001u + (static_cast<std::uint32_t>(storages_.size()) << 16);
  s.label = label;
  storages_.push_back(s);
  return s.id;
}

std::uint32_t Engine::folderFor(std::uint32_t storage, const std::string& path) {
  std::uint32_t parent = 0;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    std::uint32_t found = 0;
    for (auto h : children(storage, parent == 0 ? 0xFFFFFFFF : parent)) {
      const Object& o = objects_.at(h);
      if (o.folder && o.name == part) found = h;
    }
    if (!found) {
      Object f;
      f.storage = storage;
      f.parent = parent;
      f.folder = true;
      f.format = ofc::Association;
      f.name = part;
      f.path = path.substr(0, slash);
      f.time = 1765000000;
      found = addObject(std::move(f)).handle;
    }
    parent = found;
  }
  return parent;
}

Object& Engine::addObject(Object o) {
  o.handle = nextHandle_++;
  if (nextHandle_ == 0 || nextHandle_ >= 0xFFFF0000u) nextHandle_ = 0x00100001;
  auto [it, _] = objects_.insert_or_assign(o.handle, std::move(o));
  return it->second;
}

Object* Engine::find(std::uint32_t handle) {
  auto it = objects_.find(handle);
  return it == objects_.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> Engine::children(std::uint32_t storage, std::uint32_t parent) const {
  std::vector<std::uint32_t> out;
  for (const auto& [h, o] : objects_) {
    if (o.storage == 0) continue;
    if (storage != 0xFFFFFFFF && o.storage != storage) continue;
    if (parent != 0 && o.parent != (parent == 0xFFFFFFFF ? 0 : parent)) continue;
    out.push_back(h);
  }
  return out;
}

void Engine::removeObject(std::uint32_t handle) {
  objects_.erase(handle);
  auto drop = [handle](std::deque<std::uint32_t>& q) { q.erase(std::remove(q.begin(), q.end(), handle), q.end()); };
  drop(hostObjects_);
  drop(cardCaptures_);
  cache_.erase(std::remove_if(cache_.begin(), cache_.end(), [handle](const auto& c) { return c.first == handle; }),
               cache_.end());
}

void Engine::trimCaptures(std::size_t keepOnCard) {
  while (hostObjects_.size() > kMaxHostObjects) removeObject(hostObjects_.front());
  const std::size_t keep = keepOnCard ? keepOnCard : kDefaultKeptCaptures;
  while (cardCaptures_.size() > keep) removeObject(cardCaptures_.front());
}

std::shared_ptr<const std::string> Engine::bytesOf(const Object& o) {
  for (const auto& [h, bytes] : cache_)
    if (h == o.handle) return bytes;
  if (o.format != ofc::Jpeg) return nullptr;
  std::shared_ptr<const std::string> bytes;
  if (o.picture && o.captured) {
    bytes = std::make_shared<const std::string>(sim::makeJpeg(*o.picture));
  } else {
    // A card file of a given size: the picture its padding wraps (see slice()).
    sim::JpegSpec spec = o.picture.value_or(sim::JpegSpec{});
    if (!o.picture) {
      spec.body = bodyLabel();
      spec.time = o.time;
    }
    auto picture = pictureFitting(spec, o.size);
    if (!picture) return nullptr;
    bytes = std::make_shared<const std::string>(std::move(*picture));
  }
  keepBytes(o.handle, bytes);
  return bytes;
}

void Engine::keepBytes(std::uint32_t handle, std::shared_ptr<const std::string> bytes) {
  cache_.emplace_back(handle, std::move(bytes));
  std::size_t total = 0;
  for (const auto& c : cache_) total += c.second->size();
  while (cache_.size() > kCacheFiles || (cache_.size() > 1 && total > kCacheBytes)) {
    total -= cache_.front().second->size();
    cache_.pop_front();
  }
}

void Engine::develop(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(jobsLock_);
    jobs_.push_back(std::move(job));
    if (!worker_.joinable())
      worker_ = std::thread([this] {
        std::unique_lock<std::mutex> lk(jobsLock_);
        for (;;) {
          jobsChanged_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          auto next = std::move(jobs_.front());
          jobs_.pop_front();
          lk.unlock();
          next();
          lk.lock();
          ++developed_;
          jobsChanged_.notify_all();
        }
      });
    ++queued_;
  }
  jobsChanged_.notify_all();
}

void Engine::waitDeveloped() {
  std::unique_lock<std::mutex> lk(jobsLock_);
  const std::uint64_t ticket = queued_;
  jobsChanged_.wait(lk, [&] { return developed_ >= ticket; });
}

Engine::~Engine() { stopDeveloping(); }

void Engine::stopDeveloping() {
  {
    std::lock_guard<std::mutex> g(jobsLock_);
    stopping_ = true;
  }
  jobsChanged_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::string Engine::slice(const Object& o, std::uint64_t offset, std::uint64_t n) {
  if (offset >= o.size) return {};
  n = std::min(n, o.size - offset);
  if (auto bytes = bytesOf(o)) {
    if (o.captured) return bytes->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
    // A JPEG of a given size is its picture with padding segments after SOI,
    // made piece by piece: a 25 MB file never sits in memory whole.
    return paddedSlice(*bytes, o.size, offset, static_cast<std::size_t>(n));
  }
  return filler(name_ + "|" + o.path, offset, static_cast<std::size_t>(n));
}

// ---- standard operations

std::optional<std::string> Engine::propDesc(std::uint16_t) const { return std::nullopt; }
std::optional<std::string> Engine::propValue(std::uint16_t) const { return std::nullopt; }

Reply Engine::standard(const Operation& op, std::string_view) {
  auto p = [&](std::size_t i) -> std::uint32_t { return i < op.params.size() ? op.params[i] : 0; };
  switch (op.code) {
    case 0x1001:
      return withData(deviceInfo());
    case 0x1002:
      if (p(0) == 0) return answer(rc::InvalidParameter);
      if (session_) return answer(rc::SessionAlreadyOpen, {sessionId_});
      session_ = true;
      sessionId_ = p(0);
      sessionChanged(true);
      return answer(rc::OK);
    case 0x1003:
      session_ = false;
      sessionChanged(false);
      return answer(rc::OK);
    case 0x1004: {
      std::vector<std::uint32_t> ids;
      for (const auto& s : storages_) ids.push_back(s.id);
      return withData(Packer().arr32(ids).take());
    }
    case 0x1005: {
      for (const auto& s : storages_) {
        if (s.id != p(0)) continue;
        std::uint64_t used = 0;
        for (const auto& [h, o] : objects_)
          if (o.storage == s.id) used += o.size;
        const std::uint64_t free = s.capacity > used ? s.capacity - used : 0;
        Packer out;
        out.u16(0x0004).u16(0x0002).u16(0x0000).u64(s.capacity).u64(free);
        out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(free / (8u << 20), 0xFFFFFFFEu)));
        out.str(s.label).str(s.label);
        return withData(out.take());
      }
      return answer(rc::InvalidStorageID);
    }
    case 0x1006:
    case 0x1007: {
      if (p(0) != 0xFFFFFFFF &&
          std::none_of(storages_.begin(), storages_.end(), [&](const Storage& s) { return s.id == p(0); }))
        return answer(rc::InvalidStorageID);
      if (p(2) != 0 && p(2) != 0xFFFFFFFF) {
        Object* parent = find(p(2));
        if (!parent || !parent->folder) return answer(rc::InvalidObjectHandle);
      }
      std::vector<std::uint32_t> handles;
      for (auto h : children(p(0), p(2)))
        if (p(1) == 0 || objects_.at(h).format == p(1)) handles.push_back(h);
      if (op.code == 0x1006) return answer(rc::OK, {static_cast<std::uint32_t>(handles.size())});
      return withData(Packer().arr32(handles).take());
    }
    case 0x1008: {
      Object* o = find(p(0));
      if (!o) return answer(rc::InvalidObjectHandle);
      Packer out;
      out.u32(o->storage).u16(o->format).u16(0);
      out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(o->size, 0xFFFFFFFFu)));
      out.u16(o->folder ? 0 : ofc::Jpeg).u32(0).u32(o->folder ? 0 : 160).u32(o->folder ? 0 : 120);
      out.u32(static_cast<std::uint32_t>(o->width)).u32(static_cast<std::uint32_t>(o->height));
      out.u32(o->folder ? 0 : 24);
      out.u32(o->parent).u16(o->folder ? 1 : 0).u32(0).u32(0);
      out.str(o->name).str(ptpDate(o->time)).str(ptpDate(o->time)).str("");
      return withData(out.take());
    }
    case 0x1009: {
      Object* o = find(p(0));
      if (!o || o->folder) return answer(rc::InvalidObjectHandle);
      return withData(slice(*o, 0, o->size));
    }
    case 0x100B: {
      Object* o = find(p(0));
      if (!o || o->storage == 0) return answer(rc::InvalidObjectHandle);
      if (o->folder && !children(o->storage, o->handle).empty()) return answer(rc::AccessDenied);
      removeObject(p(0));
      return answer(rc::OK);
    }
    case 0x101B: {
      Object* o = find(p(0));
      if (!o || o->folder) return answer(rc::InvalidObjectHandle);
      std::string data = slice(*o, p(1), p(2));
      const auto n = static_cast<std::uint32_t>(data.size());
      return withData(std::move(data), {n});
    }
    case 0x1014: {
      auto d = propDesc(static_cast<std::uint16_t>(p(0)));
      return d ? withData(*d) : answer(rc::DevicePropNotSupported);
    }
    case 0x1015: {
      auto v = propValue(static_cast<std::uint16_t>(p(0)));
      return v ? withData(*v) : answer(rc::DevicePropNotSupported);
    }
    default:
      return answer(rc::OperationNotSupported);
  }
}

}  // namespace ptpsim::detail
