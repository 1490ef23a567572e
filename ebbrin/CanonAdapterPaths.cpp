// Item paths and dates: the id of a camera file, its capture id and its ISO 8601 date.
#include <ctime>

#include "CanonAdapter.h"
#include "Eds.h"

namespace ebbrin {

std::string CanonAdapter::itemPath(EdsBaseRef ref, const std::string& name) {
  // Names are gathered from the nearest folder up to the volume, then joined in reverse.
  std::vector<std::string> parts;
  EdsBaseRef level = nullptr;
  if (EdsGetParent(ref, &level) != EDS_ERR_OK) level = nullptr;
  while (level) {
    if (parts.size() == 8) {  // a ninth level is fetched but not named
      EdsRelease(level);
      break;
    }
    std::string levelName;
    EdsDirectoryItemInfo info{};
    EdsVolumeInfo volume{};
    if (EdsGetDirectoryItemInfo(level, &info) == EDS_ERR_OK && info.isFolder) {
      levelName = Eds::textField(info.szFileName, sizeof info.szFileName);
    } else if (EdsGetVolumeInfo(level, &volume) == EDS_ERR_OK) {
      levelName = Eds::textField(volume.szVolumeLabel, sizeof volume.szVolumeLabel);
    }
    if (levelName.empty()) {
      EdsRelease(level);
      break;
    }
    parts.push_back(std::move(levelName));
    EdsBaseRef parent = nullptr;
    // The parent is fetched while this level is still held, and the level is released after that.
    if (EdsGetParent(level, &parent) != EDS_ERR_OK) parent = nullptr;
    EdsRelease(level);
    level = parent;
  }
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + *it;
  // Parts DCIM then CARD with name A.JPG give "/CARD/DCIM/A.JPG", the same shape walk builds, so
  // listItems can match items against the listing by key.
  return path + "/" + name;
}

std::string CanonAdapter::captureId(const std::string& scope, std::uint32_t groupId,
                                    const std::string& name) {
  // The "g" and "n" marks keep a group number from colliding with a file name in the same scope.
  if (groupId != 0) return scope + "/g" + std::to_string(groupId);
  const auto dot = name.rfind('.');
  // Without a group, A.JPG and A.CR2 both yield "/nA" and so share a capture. A name whose only
  // dot comes first is kept whole.
  if (dot == std::string::npos || dot == 0) return scope + "/n" + name;
  return scope + "/n" + name.substr(0, dot);
}

std::optional<std::string> CanonAdapter::isoDate(std::uint32_t seconds) {
  // Earlier values count as no date; the first one accepted formats as 2000-01-01T00:00:01Z.
  if (seconds < 946684801u) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf);
}

}  // namespace ebbrin
