// The writer, the field reader and the command loop's answers that need no camera.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "dwellan.h"
#include "dwellan_support.h"
#include "state.h"
#include "wire.h"

using dwellan_test::CapturedLines;

TEST(JsonEscape, EscapesExactlyTheBytesBelowSpaceQuoteAndBackslash) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\x01", 1), "\\u0001"},
      {"\x07", "\\u0007"},
      {"\x1b", "\\u001b"},
      {std::string("\0", 1), "\\u0000"},
      {"\x7f/", "\x7f/"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dwellan::jsonEscape(c.in), c.out) << c.in;
  }
}

TEST(JsonStr, ReadsTheFirstStringMemberTextually) {
  const struct {
    std::string line, key;
    bool found;
    std::string value;
  } cases[] = {
      {R"({"id":1,"cmd":"listDevices"})", "cmd", true, "listDevices"},
      {R"({"id":1,"cmd": "listDevices"})", "cmd", false, ""},
      {R"({"id":1,"cmd" :"listDevices"})", "cmd", false, ""},
      {R"({"id":1,"cmd":"list)", "cmd", false, ""},
      {R"({"cmd":"a","cmd":"b"})", "cmd", true, "a"},
      {R"({"x":"\"cmd\":\"inner\"","cmd":"outer"})", "cmd", true, "outer"},
      {R"({"destDir":"a\"b\\c\/d"})", "destDir", true, "a\"b\\c/d"},
      {R"({"destDir":"t\tn\nr\r"})", "destDir", true, "t\tn\nrr"},
      {R"({"destDir":"caf\u00e9"})", "destDir", true, "cafu00e9"},
      {"{\"destDir\":\"caf\xc3\xa9\"}", "destDir", true, "caf\xc3\xa9"},
      {R"({"destDir":""})", "destDir", true, ""},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(dwellan::jsonStr(c.line, c.key, out), c.found) << c.line;
    // The value is compared only on success, so what the output holds after an unterminated string
    // is not fixed here. For a missing key it must stay untouched, as checked below.
    if (c.found) {
      EXPECT_EQ(out, c.value) << c.line;
    }
  }
  std::string out = "untouched";
  EXPECT_FALSE(dwellan::jsonStr(R"({"id":1})", "cmd", out));
  EXPECT_EQ(out, "untouched");
}

// The key must be followed directly by its colon, but spaces before the number are skipped.
// Conversion stops at the first character that does not fit: 7.9 gives 7, and "7" in quotes gives
// 0 and still counts as found. Numbers out of range are clamped to the 64-bit limits.
TEST(ReadId, ConvertsLikeStrtol) {
  const struct {
    std::string line;
    bool found;
    std::int64_t id;
  } cases[] = {
      {R"({"id":7,"cmd":"x"})", true, 7},
      {R"({"id": 7,"cmd":"x"})", true, 7},
      {R"({"id":-12})", true, -12},
      {R"({"id":"7"})", true, 0},
      {R"({"id":7.9})", true, 7},
      {R"({"id":99999999999999999999999})", true, INT64_MAX},
      {R"({"id":-99999999999999999999999})", true, INT64_MIN},
      {R"({"id" :7})", false, 0},
      {R"({"cmd":"x"})", false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t id = 42;
    EXPECT_EQ(dwellan::readId(c.line, id), c.found) << c.line;
    if (c.found) {
      EXPECT_EQ(id, c.id) << c.line;
    }
  }
}

TEST(Writer, WritesEachKindOfLineExactly) {
  CapturedLines lines;
  dwellan::wireLog("warn", "a \"quoted\" \x01 word");
  dwellan::replyOk(5);
  // The second argument is ready-made JSON that goes in as it stands after "ok", whereas log and
  // error texts are escaped. Callers must therefore pass well-formed members.
  dwellan::replyOk(-1, R"("devices":[])");
  dwellan::replyFail(9, "no such item: x\"y", "ITEM_NOT_FOUND");
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              R"({"type":"log","level":"warn","msg":"a \"quoted\" \u0001 word"})",
                              R"({"type":"result","id":5,"ok":true})",
                              R"({"type":"result","id":-1,"ok":true,"devices":[]})",
                              R"({"type":"result","id":9,"ok":false,"error":"no such item: x\"y","code":"ITEM_NOT_FOUND"})",
                          }));
}

// Lines written from many threads at once come out whole, one per LF.
TEST(Writer, LinesFromManyThreadsNeverInterleave) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  dwellan::setOutputStream(out);
  constexpr int kThreads = 8, kLines = 120;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines, longer than stdio's buffer, so a torn write would show.
      std::string body(5000 + t * 7, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) dwellan::wireLog("info", std::to_string(t) + ":" + body);
    });
  }
  // All writers must have finished before the stream is detached and read back.
  for (auto& th : threads) th.join();
  dwellan::setOutputStream(nullptr);

  // Going back to the start is also what C requires between writing to a stream and reading from
  // it.
  std::rewind(out);
  std::string all;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) all.append(buf, n);
  std::fclose(out);

  std::vector<int> perThread(kThreads, 0);
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    // The thread number is the one character after the 7 bytes of "msg":" and its quotes, which
    // works only while kThreads is at most 10.
    int t = line[line.find("\"msg\":\"") + 7] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    // The expected line is rebuilt from the thread number alone: for thread 3 it is "3:" and 5021
    // times the letter d. A fragment of another thread's line would differ in letter or length.
    std::string expected = R"({"type":"log","level":"info","msg":")" + std::to_string(t) + ":" +
                           std::string(5000 + t * 7, static_cast<char>('a' + t)) + "\"}";
    ASSERT_EQ(line, expected);
    ++perThread[t];
  }
  // The threads' lines may come in any order, but the counts show that none was lost or written
  // twice.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(perThread[t], kLines);
  }
}

// A batch's lines go out when it ends, together in one write; lines of other
// threads are not held, an inner batch joins the outer, and after the last
// line a batch writes nothing.
TEST(Writer, ABatchWritesItsLinesTogetherWhenItEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  dwellan::setOutputStream(out);
  // Returns what is waiting in the pipe from a single read, or an empty string. The poll with no
  // timeout comes first because reading an empty pipe would block.
  const auto take = [&]() -> std::string {
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return "";
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  };
  {
    dwellan::LineBatch outer;
    dwellan::wireLog("info", "one");
    {
      dwellan::LineBatch inner;
      dwellan::emitLine("two");
    }
    // Joining at once makes sure this line has been written before the pipe is checked. It arrives
    // alone, although "one" and "two" were emitted earlier, and the end of the inner batch has
    // released nothing.
    std::thread([] { dwellan::emitLine("from another thread"); }).join();
    EXPECT_EQ(take(), "from another thread\n");
    EXPECT_EQ(take(), "");
  }
  EXPECT_EQ(take(), "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"one\"}\ntwo\n");
  {
    // closeOutput sends its line at once, past the open batch. When the batch then ends, its held
    // line is dropped, so that "last" really is last.
    dwellan::LineBatch late;
    dwellan::emitLine("held past the end");
    dwellan::closeOutput("last");
  }
  EXPECT_EQ(take(), "last\n");
  EXPECT_EQ(take(), "");
  // The closed state would outlive this test, so it is undone for those that run after it in the
  // same process.
  dwellan::reopenOutput();
  dwellan::setOutputStream(nullptr);
  // This also closes fds[1], which the stream took over, so only the read end is left to close by
  // hand.
  std::fclose(out);
  ::close(fds[0]);
}

// Answers of the command loop that involve no camera.
TEST(CommandLoop, AnswersLinesWithoutACamera) {
  // The state is reset once and not per row, which works because no row manages to open a session.
  dwellan::resetState();
  // A line without a readable id and cmd gets a log line instead of a result, as there may be no
  // id to answer to; an empty line gets nothing at all. The download row has no destDir and no
  // session, and its answer shows that the arguments are checked first. Closing without a session
  // still succeeds.
  const struct {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {R"({"id":7,"cmd":"listDevices"})", {R"({"type":"result","id":7,"ok":true,"devices":[]})"}},
      {R"({"cmd":"listDevices","id":"7"})", {R"({"type":"result","id":0,"ok":true,"devices":[]})"}},
      {R"({"id": 7,"cmd":"listDevices"})", {R"({"type":"result","id":7,"ok":true,"devices":[]})"}},
      {R"({"id":7,"cmd": "listDevices"})",
       {R"({"type":"log","level":"error","msg":"unparseable command line"})"}},
      {R"({"cmd":"listDevices"})", {R"({"type":"log","level":"error","msg":"unparseable command line"})"}},
      {R"({"id":7})", {R"({"type":"log","level":"error","msg":"unparseable command line"})"}},
      {"", {}},
      {"   ", {R"({"type":"log","level":"error","msg":"unparseable command line"})"}},
      {R"({"id":3,"cmd":"ListDevices"})",
       {R"({"type":"result","id":3,"ok":false,"error":"unknown command: ListDevices","code":"UNSUPPORTED"})"}},
      {R"({"id":4,"cmd":"list\u0044evices"})",
       {R"({"type":"result","id":4,"ok":false,"error":"unknown command: listu0044evices","code":"UNSUPPORTED"})"}},
      {R"({"id":5,"cmd":"takePicture"})",
       {R"({"type":"result","id":5,"ok":false,"error":"session not open","code":"NO_SESSION"})"}},
      {R"({"id":6,"cmd":"closeSession"})", {R"({"type":"result","id":6,"ok":true})"}},
      {R"({"id":8,"cmd":"getState"})",
       {R"({"type":"result","id":8,"ok":false,"error":"unknown command: getState","code":"UNSUPPORTED"})"}},
      {R"({"id":9,"cmd":"keepAwake","deviceId":"sony-x"})",
       {R"({"type":"result","id":9,"ok":false,"error":"unknown command: keepAwake","code":"UNSUPPORTED"})"}},
      {R"({"id":10,"cmd":"listItems"})",
       {R"({"type":"result","id":10,"ok":false,"error":"session not open","code":"NO_SESSION"})"}},
      {R"({"id":11,"cmd":"openSession","deviceId":"sony-x"})",
       {R"({"type":"result","id":11,"ok":false,"error":"no camera to open","code":"DEVICE_NOT_FOUND"})"}},
      {R"({"id":12,"cmd":"download","itemId":"a.JPG"})",
       {R"({"type":"result","id":12,"ok":false,"error":"itemId and destDir required","code":"INTERNAL"})"}},
  };
  for (const auto& c : cases) {
    // Captured afresh for each row, so an extra or missing line is blamed on the command that
    // caused it.
    CapturedLines lines;
    EXPECT_EQ(dwellan::handleLine(c.in), std::nullopt) << c.in;
    EXPECT_EQ(lines.take(), c.out) << c.in;
  }
}

TEST(CommandLoop, EscapesControlBytesQuotesAndUtf8InMessages) {
  dwellan::resetState();
  CapturedLines lines;
  dwellan::handleLine("{\"id\":1,\"cmd\":\"a\x01" "b\x07" "c\\\"d\xc3\xa9\\\\e\"}");
  EXPECT_EQ(lines.take(),
            std::vector<std::string>{
                "{\"type\":\"result\",\"id\":1,\"ok\":false,\"error\":\"unknown command: "
                "a\\u0001b\\u0007c\\\"d\xc3\xa9\\\\e\",\"code\":\"UNSUPPORTED\"}"});
}
