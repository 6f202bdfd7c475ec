// End-to-end tests of a server that really serves: the ready line, the service manager's
// readiness and stop, a second server on the same office, taken ports, the restart on a replaced
// program file, and the office sub-commands beside a running server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.hpp"
#include "listener.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::Listener;
using testing::Process;

// VARDEL_BINARY is a macro that must expand to the path of the built program. Tests that replace
// the program file work on a copy of it, so this path stays intact for the other tests.
const std::string kBinary = VARDEL_BINARY;


// The two ports are copied out for the clients to connect to. The whole object is kept beside
// them, so that a test can also check its keys and their order.
struct Ready {
  int http_port = 0;
  int ws_port = 0;
  Json json;
};

// The one ready line of a server's standard output.
std::optional<Ready> read_ready(Process& p) {
  // Waits for the line break before reading, because the output may hold half a line until then.
  // The search for '\n' below relies on it to find the end of the JSON.
  if (!p.wait_for_stdout("\n")) return std::nullopt;
  const std::string& out = p.out();
  const std::string prefix = "VARDEL_HOST_SERVICES_READY ";
  // A reverse search from position 0 can match only at the very start, so anything printed ahead
  // of the ready line makes this return nothing.
  if (out.rfind(prefix, 0) != 0) return std::nullopt;
  auto json = parse_strict(out.substr(prefix.size(), out.find('\n') - prefix.size()));
  if (!json) return std::nullopt;
  Ready r;
  r.json = *json;
  r.http_port = (*json)["httpPort"].get<int>();
  r.ws_port = (*json)["wsPort"].get<int>();
  return r;
}

// A TCP listener on 127.0.0.1 that holds a port.
class PortHolder {
 public:
  // The port is left at 0 by the zeroed address, so the kernel picks a free one at bind.
  // INADDR_ANY takes that port on all IPv4 addresses of the machine, so the conflict does not
  // depend on which of them the server binds.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // getsockname reads this as the size of the buffer and writes the real length back, so it must
    // be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel reports the port in network byte order. The tests need the host's order to print
    // it as an option's value.
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket gives the port up, so the holder must outlive the server that is meant to
  // collide with it.
  ~PortHolder() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A Yjs update (version 1) that sets m.k = "persisted", made by the Yjs library:
//   const d = new Y.Doc(); d.clientID = 4242; d.getMap("m").set("k", "persisted");
//   Y.encodeStateAsUpdate(d)
const std::string kUpdate = [] {
  const unsigned char bytes[] = {0x01, 0x01, 0x92, 0x21, 0x00, 0x28, 0x01, 0x01,
                                 0x6d, 0x01, 0x6b, 0x01, 0x77, 0x09, 'p',  'e',
                                 'r',  's',  'i',  's',  't',  'e',  'd',  0x00};
  // The length is passed because the bytes include zeros, at which a plain C string would end. The
  // 24 bytes stay under 0x80, so a frame can carry this length as one byte; a longer update would
  // need a multi-byte varint.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}();

// A sync client of one room: sends frames, and collects what the host sends for a while.
class SyncClient {
 public:
  // Connects and completes the WebSocket handshake before it returns, with the room as the request
  // path. These calls take no error code, so a refused connection throws and fails the test.
  SyncClient(int port, const std::string& room) : ws_(io_) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.binary(true);
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/" + room);
  }
  void send(const std::string& frame) { ws_.write(boost::asio::buffer(frame)); }
  // Frames received until one holds `needle` or the peer stops sending for a while.
  bool receive_until(const std::string& needle) {
    ws_.next_layer().set_option(boost::asio::socket_base::keep_alive(true));
    // Stops after 50 frames, so that a host which keeps sending other messages cannot hold the
    // test here. Frames that do not match are consumed, and a later call does not see them again.
    for (int i = 0; i < 50; ++i) {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      ::timeval tv{0, 200000};
      ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ws_.read(buf, ec);
      // An error ends the search, also when the host closes the connection.
      if (ec) return false;
      std::string frame = boost::beast::buffers_to_string(buf.data());
      // The text is sought in the raw bytes of one message, with no decoding. This works because a
      // Yjs update stores a string's UTF-8 bytes in one piece.
      if (frame.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Takes an error code so that a connection the host has already dropped does not throw.
  void close() {
    boost::system::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

 private:
  // Declared before the stream, which is built on it: members are constructed in this order and
  // destroyed in reverse, so the context outlives the socket.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// Gives each test a web root and a path for its office in a temporary directory of its own. The
// office itself is not made here: the server does that through --create, or a test prepares the
// directory first.
class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    office = dir.path() / "office";
    web = dir.path() / "web";
    fs::create_directories(web);
    std::ofstream(web / "index.html") << "<!doctype html><title>Vardel</title>";
    std::ofstream(web / "200.html") << "<!doctype html><title>Vardel</title>";
  }
  // Builds the command line, with the extra options last. Both ports are 0, so servers can run
  // side by side, and the ports they got are known only from the line that --print-ready asks for
  // and read_ready parses.
  std::vector<std::string> serve(std::vector<std::string> extra,
                                 const std::string& bin = kBinary) const {
    std::vector<std::string> a = {
        bin,          "serve",      "--office",  office.string(), "--create",
        "--web-root", web.string(), "--no-mdns", "--print-ready", "--http-port",
        "0",          "--ws-port",  "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  TempDir dir;
  fs::path office, web;
};

TEST_F(Serving, PrintsOneReadyLineNotifiesAndStopsCleanlyOnSigterm) {
  const fs::path sock = dir.path() / "notify.sock";
  // The socket must exist before the server starts, or its first message would have nowhere to go.
  Listener manager(sock.string());
  ASSERT_TRUE(manager.bound());
  Process p(serve({}), {{"NOTIFY_SOCKET", sock.string()}, {"VARDEL_LOG", std::nullopt}});
  auto ready = read_ready(p);
  ASSERT_TRUE(ready) << p.out() << p.err();
  EXPECT_GT(ready->http_port, 0);
  EXPECT_GT(ready->ws_port, 0);
  // Keys in their order, the office it made, the loopback sync address.
  std::vector<std::string> keys;
  // Collected into a vector, not a set, so that the comparison covers the order as well as the
  // names.
  for (auto it = ready->json.begin(); it != ready->json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"httpPort", "wsPort", "wsUrl", "dataDir", "officeId",
                                            "officeName"}));
  EXPECT_EQ(ready->json["wsUrl"], fmt::format("ws://127.0.0.1:{}", ready->ws_port));
  EXPECT_EQ(ready->json["dataDir"], office.string());
  EXPECT_EQ(ready->json["officeName"], "Office");
  // One line break in all means that nothing followed the ready line on standard output.
  EXPECT_EQ(std::count(p.out().begin(), p.out().end(), '\n'), 1);

  EXPECT_EQ(manager.receive(),
            fmt::format("READY=1\nSTATUS=Serving Office on port {}", ready->http_port));
  ASSERT_TRUE(p.wait_for_stderr(fmt::format("Serving Office on port {}", ready->http_port)));

  // office info beside the running server names it, without disturbing it.
  Process info({kBinary, "serve", "office", "info", "--office", office.string()});
  // Status 0 although the server holds the office: reading the information does not need the lock.
  ASSERT_EQ(info.wait(), 0) << info.err();
  EXPECT_NE(
      info.out().find(fmt::format("  open        in Vardel Server 1.7.1 (process {} on ", p.pid())),
      std::string::npos)
      << info.out();
  EXPECT_NE(info.out().find(fmt::format(", port {})\n", ready->http_port)), std::string::npos);

  // office rename is refused while it serves.
  Process rename({kBinary, "serve", "office", "rename", "--office", office.string(), "Other"});
  ASSERT_EQ(rename.wait(), 2);
  EXPECT_NE(rename.err().find("Stop the service first: sudo systemctl stop vardel-server."),
            std::string::npos)
      << rename.err();

  p.signal(SIGTERM);
  // A requested stop ends with 0, so that a service manager does not take it for a failure.
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  EXPECT_NE(p.err().find("SIGTERM: stopping."), std::string::npos);
  EXPECT_NE(p.err().find("Stopped. The office is closed."), std::string::npos) << p.err();

  // A clean stop must also leave the office reported as closed, not still naming the process that
  // has gone.
  Process after({kBinary, "serve", "office", "info", "--office", office.string()});
  ASSERT_EQ(after.wait(), 0);
  EXPECT_NE(after.out().find("  open        no\n"), std::string::npos) << after.out();
}

// Runs three servers against one office: the first holds it, the second is refused at once, and
// the third waits until the first stops and then serves in its place.
TEST_F(Serving, ASecondServerIsRefusedOrWaitsAndTakesOver) {
  Process first(serve({}));
  auto ready = read_ready(first);
  ASSERT_TRUE(ready) << first.err();

  Process refused(serve({}));
  ASSERT_EQ(refused.wait(), 2);
  EXPECT_NE(refused.err().find("VARDEL_HOST_SERVICES_LOCKED This office is open in another Vardel"),
            std::string::npos)
      << refused.err();
  EXPECT_EQ(refused.out(), "");

  const fs::path sock = dir.path() / "n2.sock";
  Listener manager(sock.string());
  ASSERT_TRUE(manager.bound());
  Process waiting(serve({"--wait"}),
                  {{"NOTIFY_SOCKET", sock.string()}, {"VARDEL_SERVER_TEST_TICK_MS", "100"}});
  // Blocks until the third server says that it is waiting. Stopping the first one earlier could
  // let the third open a free office directly, and the takeover would go untested.
  auto status = manager.receive();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, fmt::format("STATUS=Waiting for this office: served by Vardel Server (process "
                                 "{} on {}).",
                                 first.pid(), [] {
                                   char h[256] = "";
                                   ::gethostname(h, sizeof h);
                                   return std::string(h);
                                 }()));
  // SIGINT here and SIGTERM below, so both signals are seen to end a serving process with 0.
  first.signal(SIGINT);
  ASSERT_EQ(first.wait(), 0) << first.err();
  auto second = read_ready(waiting);
  ASSERT_TRUE(second) << waiting.err();
  EXPECT_NE(waiting.err().find("The office is free. Opening it."), std::string::npos);
  waiting.signal(SIGTERM);
  ASSERT_EQ(waiting.wait(), 0) << waiting.err();
}

// Takes each port option in turn, so the message must name the option at fault and not a fixed
// one.
TEST_F(Serving, ATakenPortEndsWith69NamingItsOption) {
  PortHolder held;
  for (const char* option : {"--http-port", "--ws-port"}) {
    // Spelled out because serve() already passes both port options with 0.
    std::vector<std::string> args = {kBinary,    "serve",      "--office",   office.string(),
                                     "--create", "--web-root", web.string(), "--no-mdns"};
    args.push_back(option);
    args.push_back(std::to_string(held.port()));
    // The other port gets 0 and cannot collide: when --http-port is the held one, --ws-port takes
    // a free port, and the reverse in the second round.
    args.push_back(std::string(option) == "--http-port" ? "--ws-port" : "--http-port");
    args.push_back("0");
    Process p(args);
    ASSERT_EQ(p.wait(), 69) << p.err();
    EXPECT_NE(p.err().find(fmt::format("Port {} is in use. Stop what is using it, or pass {}.",
                                       held.port(), option)),
              std::string::npos)
        << p.err();
  }
}

TEST_F(Serving, AReplacedProgramFileEndsWith75) {
  // A copy of the binary of our own, so that replacing it touches nothing else.
  const fs::path bin = dir.path() / "bin" / "vardel";
  fs::create_directories(bin.parent_path());
  fs::copy_file(kBinary, bin);
  fs::permissions(bin, fs::perms::owner_all);
  const fs::path sock = dir.path() / "r.sock";
  Listener manager(sock.string());
  ASSERT_TRUE(manager.bound());
  Process p(serve({"--restart-on-update"}, bin.string()),
            {{"VARDEL_SERVER_TEST_TICK_MS", "100"}, {"NOTIFY_SOCKET", sock.string()}});
  // The server must be up before its file is replaced, so that the change happens under a running
  // program.
  ASSERT_TRUE(read_ready(p)) << p.err();
  auto ready = manager.receive();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->rfind("READY=1\nSTATUS=Serving ", 0), 0u);
  // Replace it the way an upgrade does: a new file renamed over the old one.
  fs::copy_file(kBinary, dir.path() / "bin" / "vardel.new");
  // The rename gives the path a new file while the process keeps running from the old one; Linux
  // refuses to write into a program that is being executed. Both files are copies of the same
  // binary, so the change has to be noticed without a difference in content.
  fs::rename(dir.path() / "bin" / "vardel.new", bin);
  // The status differs from the 0 of a requested stop, which lets a service manager tell the two
  // apart.
  ASSERT_EQ(p.wait(), 75) << p.err();
  EXPECT_NE(p.err().find("The program file changed. Restarting."), std::string::npos);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
}

TEST_F(Serving, WithoutTheOptionTheProgramFileIsNotWatched) {
  const fs::path bin = dir.path() / "bin" / "vardel";
  fs::create_directories(bin.parent_path());
  fs::copy_file(kBinary, bin);
  Process p(serve({}, bin.string()), {{"VARDEL_SERVER_TEST_TICK_MS", "50"}});
  ASSERT_TRUE(read_ready(p)) << p.err();
  fs::copy_file(kBinary, dir.path() / "bin" / "vardel.new");
  fs::rename(dir.path() / "bin" / "vardel.new", bin);
  // An absence can only be waited out: 500 ms is ten ticks of 50 ms, time enough for a watching
  // server to have reacted.
  EXPECT_FALSE(p.wait_for_stderr("Restarting", std::chrono::milliseconds(500)));
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0) << p.err();
}

TEST_F(Serving, SigtermPersistsEveryOpenRoom) {
  // Declared outside the block because both servers are asked for the same room. Its name holds
  // the office id, so the second server must come up with the id the first one made.
  std::string room;
  {
    Process p(serve({}));
    auto ready = read_ready(p);
    ASSERT_TRUE(ready) << p.err();
    room = fmt::format("office:{}/board:default", ready->json["officeId"].get<std::string>());
    SyncClient client(ready->ws_port, room);
    // A sync update: message 0 (sync), kind 2 (update), the length, the update.
    client.send(std::string("\x00\x02", 2) + static_cast<char>(kUpdate.size()) + kUpdate);
    // A second peer sees the update once the host has applied it; the room stays open while
    // both are connected, so the stop must persist it.
    SyncClient witness(ready->ws_port, room);
    witness.send(std::string("\x00\x00\x01\x00", 4));
    ASSERT_TRUE(witness.receive_until("persisted"));
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_NE(p.err().find("Stopped. The office is closed."), std::string::npos) << p.err();
  }
  // Opens the same directory with --create again, which must keep the office that is there and not
  // start a new one.
  Process again(serve({}));
  auto ready = read_ready(again);
  ASSERT_TRUE(ready) << again.err();
  SyncClient client(ready->ws_port, room);
  // Sync step 1 with an empty state vector: the host answers with the whole document.
  client.send(std::string("\x00\x00\x01\x00", 4));
  // This client has sent no update, and the earlier ones spoke to a server that has ended, so the
  // text can only come from what was stored at the stop.
  EXPECT_TRUE(client.receive_until("persisted"));
  client.close();
  again.signal(SIGTERM);
  ASSERT_EQ(again.wait(), 0) << again.err();
}

// Builds its own arguments because serve() would add --create. The folder list alone must be
// enough for the directory to be taken as an office.
TEST_F(Serving, AFolderListIsAdoptedWithoutCreate) {
  fs::create_directories(office);
  std::ofstream(office / "folders.json") << "[]";
  std::vector<std::string> args = {kBinary,       "serve",      "--office",  office.string(),
                                   "--web-root",  web.string(), "--no-mdns", "--print-ready",
                                   "--http-port", "0",          "--ws-port", "0"};
  Process p(args);
  auto ready = read_ready(p);
  ASSERT_TRUE(ready) << p.err();
  EXPECT_EQ(ready->json["officeName"], "Office");
  // Adoption writes the office's own record beside the list, under the default name checked above.
  EXPECT_TRUE(fs::exists(office / "office.json"));
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace vardel
