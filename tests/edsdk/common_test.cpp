// edsdk_common on its own: the pieces both implementations of the Canon seam
// share, over a handle and state of this test's own (as each implementation
// brings its own), so nothing here comes from either implementation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EDSDK.h"
#include "edscommon/Events.h"
#include "edscommon/Handles.h"
#include "helper_process.h"

namespace toy {
struct Volume;
struct Node {
  // The link upward is weak, so a node does not keep its folder alive. Someone else must own the
  // parent, such as the volume that holds its root or the test's own shared_ptr, or the climb
  // finds nothing.
  std::weak_ptr<Node> parent;
};
struct Volume {
  std::shared_ptr<Node> root = std::make_shared<Node>();
};
struct Body {
  edscommon::Registration<EdsObjectEventHandler> objectHandler;
  edscommon::Registration<EdsPropertyEventHandler> propertyHandler;
  edscommon::Registration<EdsStateEventHandler> stateHandler;
};
}  // namespace toy

// One handle type serves each kind of object, and the kind says which members count: a stream uses
// fd, an item uses volume and node, a camera needs the body alone. The arguments newHandle passes
// on follow the order of these members, so keep the two in step.
struct EdsOpaqueObject {
  enum class Kind { List, Camera, Volume, Item, Stream, EvfImage } kind = Kind::List;
  std::shared_ptr<toy::Body> body;
  std::shared_ptr<toy::Volume> volume;
  std::shared_ptr<toy::Node> node;
  // Starts at -1 because 0 is a valid descriptor number. Dropping a stream's handle closes the
  // file it holds here.
  int fd = -1;
};

namespace toy {

using Handle = EdsOpaqueObject;
using Kind = Handle::Kind;

// createFileStream, parentOf and prepare are given this whole state, while findHandle and
// dropHandle need only its table and hasHandler only the registration.
struct State {
  std::mutex m;
  edscommon::HandleTable<Handle> handles;
  edscommon::Registration<EdsCameraAddedHandler> added;
};

// The volume and node default to null so that a camera handle can be made from its kind and body
// alone. The pointer returned is good until dropHandle is called on it.
Handle* newHandle(State& s, Kind kind, std::shared_ptr<Body> body, std::shared_ptr<Volume> volume = nullptr,
                  std::shared_ptr<Node> node = nullptr) {
  return edscommon::addHandle(s.handles, kind, std::move(body), std::move(volume), std::move(node));
}

using Event = edscommon::Event<Body, Volume, Node>;

}  // namespace toy

namespace {

using toy::Kind;

EdsError onObject(EdsObjectEvent, EdsBaseRef, EdsVoid*) { return EDS_ERR_OK; }

// One row of the open test. Rows that expect an error carry -1 as sizeAfter, which is not read for
// them.
struct OpenCase {
  const char* what;
  EdsAccess access;
  EdsFileCreateDisposition disposition;
  const char* path;  // in a folder holding "there" (8 bytes) and nothing else
  EdsError expected;
  long sizeAfter;  // of the file at `path` after a successful open
};

TEST(EdsCommonStreamFile, OpensAsTheAccessAndDispositionAsk) {
  // An absent file, an absent folder and a file used as a folder share one error code, although
  // POSIX reports the last as ENOTDIR and not ENOENT. CreateNew on an existing file has a code of
  // its own.
  const OpenCase cases[] = {
      {"read an existing file", kEdsAccess_Read, kEdsFileCreateDisposition_OpenExisting, "there", EDS_ERR_OK, 8},
      {"replace an existing file", kEdsAccess_ReadWrite, kEdsFileCreateDisposition_CreateAlways, "there", EDS_ERR_OK,
       0},
      {"make a new file", kEdsAccess_Write, kEdsFileCreateDisposition_CreateNew, "new", EDS_ERR_OK, 0},
      {"make a file that exists", kEdsAccess_Write, kEdsFileCreateDisposition_CreateNew, "there",
       EDS_ERR_FILE_OPEN_ERROR, -1},
      {"open a file that is not there", kEdsAccess_Read, kEdsFileCreateDisposition_OpenExisting, "missing",
       EDS_ERR_DIR_NOT_FOUND, -1},
      {"make a file in a missing folder", kEdsAccess_Write, kEdsFileCreateDisposition_CreateAlways, "no/new",
       EDS_ERR_DIR_NOT_FOUND, -1},
      {"make a file under a file", kEdsAccess_Write, kEdsFileCreateDisposition_CreateAlways, "there/new",
       EDS_ERR_DIR_NOT_FOUND, -1},
      {"an unknown access", static_cast<EdsAccess>(7), kEdsFileCreateDisposition_CreateAlways, "new",
       EDS_ERR_INVALID_PARAMETER, -1},
      {"an unknown disposition", kEdsAccess_Write, static_cast<EdsFileCreateDisposition>(7), "new",
       EDS_ERR_INVALID_PARAMETER, -1},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh folder, because rows change it: the second cuts "there" from 8 bytes
    // to 0 and the third leaves a "new" behind.
    testsupport::TempDir dir;
    std::ofstream(dir.file("there")) << "8 bytes!";
    int fd = -1;
    EXPECT_EQ(edscommon::openStreamFile(dir.file(c.path).c_str(), c.disposition, c.access, fd), c.expected)
        << c.what;
    if (c.expected != EDS_ERR_OK) continue;
    ASSERT_GE(fd, 0) << c.what;
    // Seeking to the end returns the offset there, which is the file's size: 8 for the file left
    // as it was, 0 for one replaced or newly made.
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), c.sizeAfter) << c.what;
    // Without the close-on-exec flag, a program started by this process would inherit the open
    // file.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
    ::close(fd);
  }
}

TEST(EdsCommonHandles, ReleasingClosesAStreamsFileAndAForeignHandleIsRefused) {
  toy::State s;
  testsupport::TempDir dir;
  const std::string path = dir.file("stream");
  EdsStreamRef ref = nullptr;
  // A null path and a null result pointer are both refused before a handle is added, which the
  // empty table below confirms.
  EXPECT_EQ(edscommon::createFileStream<toy::Handle>(s, nullptr, kEdsFileCreateDisposition_CreateAlways,
                                                     kEdsAccess_Write, &ref),
            EDS_ERR_INVALID_PARAMETER);
  EXPECT_EQ(edscommon::createFileStream<toy::Handle>(s, path.c_str(), kEdsFileCreateDisposition_CreateAlways,
                                                     kEdsAccess_Write, nullptr),
            EDS_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(s.handles.empty());
  ASSERT_EQ(edscommon::createFileStream<toy::Handle>(s, path.c_str(), kEdsFileCreateDisposition_CreateAlways,
                                                     kEdsAccess_Write, &ref),
            EDS_ERR_OK);
  toy::Handle* stream = edscommon::findHandle(s.handles, ref);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->kind, Kind::Stream);
  // The number is copied out now because the handle is gone once dropped, and the number is what
  // shows afterwards whether the file was closed.
  const int fd = stream->fd;
  ASSERT_GE(fd, 0);
  toy::Handle* camera = toy::newHandle(s, Kind::Camera, std::make_shared<toy::Body>());
  EXPECT_EQ(edscommon::findHandle(s.handles, stream), stream);
  // This has the right type and a valid address but was not added to the table, so it must be
  // refused for not being a member and not for what it contains.
  EdsOpaqueObject foreign;
  EXPECT_EQ(edscommon::findHandle(s.handles, &foreign), nullptr);
  EXPECT_FALSE(edscommon::dropHandle(s.handles, &foreign));
  EXPECT_TRUE(edscommon::dropHandle(s.handles, stream));
  // Cleared first, so that EBADF can only come from the fcntl call that follows.
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(edscommon::dropHandle(s.handles, stream));  // released twice
  EXPECT_TRUE(edscommon::dropHandle(s.handles, camera));
  EXPECT_TRUE(s.handles.empty());
}

TEST(EdsCommonHandles, TheParentOfAVolumeAnItemAndAFolderItem) {
  toy::State s;
  auto body = std::make_shared<toy::Body>();
  auto volume = std::make_shared<toy::Volume>();
  auto folder = std::make_shared<toy::Node>();
  // A node directly below the root counts as top level: its parent is answered as the volume,
  // since the root has no item handle of its own.
  folder->parent = volume->root;
  auto file = std::make_shared<toy::Node>();
  file->parent = folder;
  // Its parent link stays empty, so the climb has nothing to lock.
  auto orphan = std::make_shared<toy::Node>();
  struct Case {
    const char* what;
    Kind kind;
    std::shared_ptr<toy::Node> node;
    Kind parentKind;
    std::shared_ptr<toy::Node> parentNode;
  } cases[] = {
      {"a volume's camera", Kind::Volume, nullptr, Kind::Camera, nullptr},
      {"a top-level folder's volume", Kind::Item, folder, Kind::Volume, nullptr},
      {"a file's folder", Kind::Item, file, Kind::Item, folder},
  };
  for (const auto& c : cases) {
    toy::Handle* child = toy::newHandle(s, c.kind, body, volume, c.node);
    // parentOf adds a new handle for the parent, which the caller then has to drop as well as the
    // child. That is why each row ends with two drops.
    auto* parent = static_cast<toy::Handle*>(edscommon::parentOf(s, *child));
    ASSERT_NE(parent, nullptr) << c.what;
    EXPECT_EQ(parent->kind, c.parentKind) << c.what;
    EXPECT_EQ(parent->body, body) << c.what;
    EXPECT_EQ(parent->node, c.parentNode) << c.what;
    EXPECT_TRUE(edscommon::dropHandle(s.handles, parent)) << c.what;
    EXPECT_TRUE(edscommon::dropHandle(s.handles, child)) << c.what;
  }
  toy::Handle* lone = toy::newHandle(s, Kind::Item, body, volume, orphan);
  EXPECT_EQ(edscommon::parentOf(s, *lone), nullptr);  // no handle made
  EXPECT_TRUE(edscommon::dropHandle(s.handles, lone));
  EXPECT_TRUE(s.handles.empty());
}

// An object event reaches the handler its selector takes, with the item's
// handle made then; one it does not take makes no call and no handle.
TEST(EdsCommonEvents, AnObjectEventIsPreparedOnlyForTheSelectorThatTakesIt) {
  struct Case {
    std::uint32_t selector;
    bool delivered;
  } cases[] = {
      {kEdsObjectEvent_All, true},
      {kEdsObjectEvent_DirItemCreated, true},
      {kEdsObjectEvent_DirItemRequestTransfer, false},
  };
  for (const auto& c : cases) {
    toy::State s;
    auto body = std::make_shared<toy::Body>();
    // The context is just an address to recognise on delivery; the last member is the selector
    // compared with the event.
    body->objectHandler = {&onObject, &s, c.selector};
    auto volume = std::make_shared<toy::Volume>();
    auto node = std::make_shared<toy::Node>();
    node->parent = volume->root;
    const toy::Event e{toy::Event::Kind::Object, body, kEdsObjectEvent_DirItemCreated, 0, volume, node};
    // True in the third row too: this asks only whether a handler is registered, and the selector
    // is weighed later, in prepare.
    EXPECT_TRUE(edscommon::hasHandler(s.added, e)) << c.selector;
    const edscommon::Delivery d = edscommon::prepare<toy::Handle>(s, s.added, e);
    EXPECT_EQ(d.empty(), !c.delivered) << c.selector;
    if (!c.delivered) {
      EXPECT_EQ(d.ref, nullptr) << c.selector;
      EXPECT_TRUE(s.handles.empty()) << c.selector;
      continue;
    }
    EXPECT_EQ(d.object, &onObject) << c.selector;
    EXPECT_EQ(d.ctx, &s) << c.selector;
    auto* item = edscommon::findHandle(s.handles, d.ref);
    ASSERT_NE(item, nullptr) << c.selector;
    EXPECT_EQ(item->kind, Kind::Item) << c.selector;
    EXPECT_EQ(item->node, node) << c.selector;
    // The item's handle belongs to whoever receives the event, so the test, standing in for the
    // handler, releases it.
    EXPECT_TRUE(edscommon::dropHandle(s.handles, d.ref)) << c.selector;
    EXPECT_TRUE(s.handles.empty()) << c.selector;
  }
}

}  // namespace
