// Connections against real loopback peers: plain and TLS echo servers made here, a port
// that refuses, and a listener that never accepts (a peer that never answers).
#include "quoplib/src/net/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/tls_fixture.h"

namespace quop::net {
namespace {

using ::testing::HasSubstr;
using testsupport::LoopbackSocket;
using namespace std::chrono_literals;

// Turns a relative wait into an absolute deadline, counted from the moment of the call. Each
// in(5s) written inside a loop therefore grants a new 5 s, while a deadline stored before the loop
// bounds the loop as a whole.
Deadline in(std::chrono::milliseconds wait) { return Clock::now() + wait; }

// Views the text without copying it, so the characters must outlive the call that takes the span.
std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text)); }

// Serves connections one after another: TLS first when given certificates, then echoes
// every chunk it receives; after echoing "close" it closes the connection.
class EchoServer {
 public:
  // Read only while the constructor runs. The certificates are held by reference and must exist
  // until then; afterwards the context holds what it loaded from their files.
  struct Tls {
    const testsupport::TestCertificates& certs;
    bool requireClientCert = false;
  };

  explicit EchoServer(std::optional<Tls> tls = std::nullopt, const char* address = "127.0.0.1")
      : socket_(true, address) {
    // Without certificates ctx_ stays null, and serve() takes that null as the sign to speak plain
    // TCP.
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      // The certificate is loaded before the key because OpenSSL checks a key against the
      // certificate already in the context, so a mismatched pair fails here and not in a later
      // handshake.
      if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, tls->certs.ServerCert().c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls->certs.ServerKey().c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("echo server: cannot load the server certificate");
      }
      if (tls->requireClientCert) {
        SSL_CTX_load_verify_locations(ctx_, tls->certs.CaCert().c_str(), nullptr);
        // SSL_VERIFY_PEER alone only asks for a certificate and lets a client without one through;
        // the second flag turns its absence into a failed handshake.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
    }
    // Started last, when ctx_ has its final value: the thread reads it without a lock and nothing
    // changes it until the thread has been joined.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~EchoServer() {
    // The thread makes SSL objects from ctx_, so it has to be stopped and joined before the
    // context is freed. SSL_CTX_free accepts the null of a plain server.
    thread_.request_stop();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t Port() const { return socket_.Port(); }

 private:
  // Waits in slices of 50 ms so that a stop request is noticed even when no data comes. A hang-up
  // or socket error also counts as readable; the accept or read that follows then reports it.
  static bool readable(int fd, std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) return true;
    }
    return false;
  }

  // Handles one client from accept to close before taking the next. A second client can still
  // connect through the listen backlog, but gets no handshake and no echo until the first one is
  // gone.
  void serve(std::stop_token stop) {
    while (readable(socket_.Fd(), stop)) {
      const int fd = ::accept4(socket_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval timeout{2, 0};  // a stalled client does not hold the server for long
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate, or is rejected for lacking one, costs only its
        // own connection. The loop goes on, so one server can serve several attempts of a test.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      echo(fd, ssl, stop);
      if (ssl != nullptr) {
        // Sends the TLS close notice before the descriptor is closed, which lets the client tell
        // an orderly end from a cut connection.
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  static void echo(int fd, SSL* ssl, std::stop_token& stop) {
    char buffer[4096];
    // Bytes OpenSSL has already decrypted do not wake poll, so they are asked for first. Of a
    // 10000-byte record the first read takes 4096 and leaves 5904 pending; polling at that point
    // would wait for data that has already arrived.
    while ((ssl != nullptr && SSL_pending(ssl) > 0) || readable(fd, stop)) {
      const int got = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                     : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
      // Zero is the peer's close; a negative value is an error or the 2 s receive time-out. Both
      // end this client.
      if (got <= 0) return;
      const int sent = ssl != nullptr ? SSL_write(ssl, buffer, got)
                                      : static_cast<int>(::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL));
      // The comparison comes after the echo, so the client gets its five bytes back before the end
      // of the stream. Only a chunk that is exactly "close" counts: the same word split over two
      // reads or joined to other text is merely echoed.
      if (sent != got || std::string_view(buffer, static_cast<std::size_t>(got)) == "close") return;
    }
  }

  LoopbackSocket socket_;
  SSL_CTX* ctx_ = nullptr;
  std::jthread thread_;
};

// Sends `text` and reads until as many bytes came back.
std::string roundTrip(Connection& connection, std::string_view text) {
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the function still returns what it has, and the caller's comparison fails too.
  EXPECT_TRUE(connection.WriteAll(bytesOf(text), in(5s)));
  std::string back;
  std::byte buffer[256];
  // A stream may return the text in several pieces, so reads are joined until the length matches.
  // An error or an early end leaves the result short.
  while (back.size() < text.size()) {
    auto got = connection.ReadSome(buffer, in(5s));
    if (!got || *got == 0) break;
    back.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return back;
}

TEST(ConnectionTest, PlainStreamReadsWritesAndSeesTheOrderlyClose) {
  EchoServer server;
  auto connection = Connection::Open("127.0.0.1", server.Port(), std::nullopt, in(5s));
  ASSERT_TRUE(connection) << connection.error().Text();
  EXPECT_FALSE(connection->IsTls());
  EXPECT_EQ(connection->Peer(), "127.0.0.1:" + std::to_string(server.Port()));

  std::byte buffer[64];
  // The server speaks only when spoken to, so nothing can have arrived yet. Having no data is a
  // successful outcome of its own kind, distinct from an error and from a closed stream.
  auto nothing = connection->TryRead(buffer);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->kind, ReadOutcome::Kind::NothingYet);

  EXPECT_EQ(roundTrip(*connection, "hello"), "hello");
  EXPECT_EQ(roundTrip(*connection, "close"), "close");
  // The server closes after echoing "close", and ReadSome reports that end as a success of 0
  // bytes, not as an error.
  auto end = connection->ReadSome(buffer, in(5s));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(ConnectionTest, ConnectFailuresNameThePeerAndTheReason) {
  // Holds a port without listening on it. It stays in scope during the attempt, so no other
  // process can take the port and answer.
  LoopbackSocket closed(false);
  auto refused = Connection::Open("127.0.0.1", closed.Port(), std::nullopt, in(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "connect to 127.0.0.1:" + std::to_string(closed.Port()) + ": Connection refused");
  EXPECT_EQ(refused.error().Code(), ErrorCode::Other);

  // The .invalid domain is reserved and never resolves. Only the start of the message is compared,
  // since the resolver's own wording differs between systems.
  auto unknown = Connection::Open("no-such-host.invalid", 80, std::nullopt, in(5s));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Text(), ::testing::StartsWith("resolve no-such-host.invalid: "));
}

TEST(ConnectionTest, APeerThatNeverAnswersEndsAtTheDeadline) {
  // Nobody accepts here, but the kernel completes TCP connections from the backlog. With TLS, Open
  // then waits for a handshake answer that never comes; without TLS it succeeds, and the first
  // read is what times out.
  LoopbackSocket blackHole(true);
  const auto began = Clock::now();
  auto handshake = Connection::Open("127.0.0.1", blackHole.Port(), TlsOptions{}, in(300ms));
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().Code(), ErrorCode::TimedOut);
  EXPECT_THAT(handshake.error().Text(), HasSubstr("timed out"));
  // The lower bound shows that the deadline itself ended the wait and not some earlier failure.
  EXPECT_GE(Clock::now() - began, 300ms);

  auto plain = Connection::Open("127.0.0.1", blackHole.Port(), std::nullopt, in(5s));
  ASSERT_TRUE(plain);
  std::byte buffer[16];
  auto read = plain->ReadSome(buffer, in(200ms));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Code(), ErrorCode::TimedOut);
}

TEST(ConnectionTest, TheCancelFlagEndsAWaitLongBeforeItsDeadline) {
  LoopbackSocket blackHole(true);
  // Declared before the thread that sets it, as is the listener: the jthread is destroyed first
  // and joins, so both outlive its use of them.
  std::atomic<bool> cancel{false};
  // Cancels once the connection reached the listener, so the handshake is waiting.
  std::jthread canceller([&] {
    pollfd entry{blackHole.Fd(), POLLIN, 0};
    ::poll(&entry, 1, 10000);
    cancel = true;
  });
  const auto began = Clock::now();
  auto connection = Connection::Open("127.0.0.1", blackHole.Port(), TlsOptions{}, in(60s), &cancel);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().Code(), ErrorCode::Stopped);
  // Far below the 60 s deadline, so only the flag can have ended the wait, yet wide enough for a
  // slow machine.
  EXPECT_LT(Clock::now() - began, 10s);
  // A set flag fails at once.
  EXPECT_FALSE(Connection::Open("127.0.0.1", blackHole.Port(), std::nullopt, in(60s), &cancel));
}

TEST(ConnectionTest, TlsWithTrustedRootsByFileTextOrSystemDefault) {
  testsupport::TestCertificates certs;
  EchoServer server(EchoServer::Tls{certs});
  // The unrelated root comes first, so the case passes only if every certificate in the text is
  // loaded and not just the first.
  std::string pem = testsupport::ReadTextFile(certs.OtherCaCert()) + testsupport::ReadTextFile(certs.CaCert());

  struct Case {
    std::string name;
    std::string host;
    TlsOptions options;
  };
  const std::vector<Case> cases = {
      {"roots file, IP address", "127.0.0.1", TlsOptions{.rootsFile = certs.CaCert()}},
      {"roots text, host name", "localhost", TlsOptions{.rootsPem = pem}},
  };
  // Each pass drops its connection before the next one opens, which matters because the server
  // does not turn to a new client while the previous one is still connected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connection::Open(c.host, server.Port(), c.options, in(5s));
    ASSERT_TRUE(connection) << connection.error().Text();
    EXPECT_TRUE(connection->IsTls());
    EXPECT_EQ(roundTrip(*connection, "over tls"), "over tls");
  }

  // The system's default roots follow SSL_CERT_FILE.
  ::setenv("SSL_CERT_FILE", certs.CaCert().c_str(), 1);
  auto byDefault = Connection::Open("127.0.0.1", server.Port(), TlsOptions{}, in(5s));
  ::unsetenv("SSL_CERT_FILE");
  // Checked only after the variable is removed, since a failing ASSERT leaves the test at once and
  // would otherwise leave the setting behind for later tests.
  ASSERT_TRUE(byDefault) << byDefault.error().Text();
  EXPECT_EQ(roundTrip(*byDefault, "default roots"), "default roots");
}

TEST(ConnectionTest, TlsRefusesAnUntrustedRootAndAnotherName) {
  testsupport::TestCertificates certs;
  EchoServer server(EchoServer::Tls{certs});
  // The certificate names 127.0.0.1 and localhost; 127.0.0.2 reaches the same machine.
  EchoServer elsewhere(EchoServer::Tls{certs}, "127.0.0.2");

  auto untrusted = Connection::Open("127.0.0.1", server.Port(), TlsOptions{.rootsFile = certs.OtherCaCert()}, in(5s));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Text(), HasSubstr("certificate verify failed"));
  EXPECT_THAT(untrusted.error().Text(), ::testing::StartsWith("tls handshake with 127.0.0.1:"));

  // The right root is trusted here, so the chain verifies and only the address check is left to
  // fail.
  auto wrongAddress = Connection::Open("127.0.0.2", elsewhere.Port(), TlsOptions{.rootsFile = certs.CaCert()}, in(5s));
  ASSERT_FALSE(wrongAddress);
  EXPECT_THAT(wrongAddress.error().Text(), HasSubstr("IP address mismatch"));

  auto missingRoots = Connection::Open("127.0.0.1", server.Port(), TlsOptions{.rootsFile = certs.Dir() + "/none.pem"},
                                       in(5s));
  ASSERT_FALSE(missingRoots);
  EXPECT_THAT(missingRoots.error().Text(), HasSubstr("cannot load the trusted roots"));
}

TEST(ConnectionTest, ClientCertificateIsPresentedWhenTheServerAsks) {
  testsupport::TestCertificates certs;
  EchoServer server(EchoServer::Tls{certs, true});
  const TlsOptions withCert{.rootsFile = certs.CaCert(), .certFile = certs.ClientCert(), .keyFile = certs.ClientKey()};
  auto connection = Connection::Open("127.0.0.1", server.Port(), withCert, in(5s));
  ASSERT_TRUE(connection) << connection.error().Text();
  // The echo is the real proof that the certificate was accepted: under TLS 1.3 Open can succeed
  // before the server has judged it.
  EXPECT_EQ(roundTrip(*connection, "with cert"), "with cert");
  connection->Close();  // the server serves one connection at a time

  // Without one the server refuses the session: under TLS 1.3 only after the client's
  // side of the handshake is done, so the refusal may come with the first read.
  auto without = Connection::Open("127.0.0.1", server.Port(), TlsOptions{.rootsFile = certs.CaCert()}, in(5s));
  if (without) {
    (void)without->WriteAll(bytesOf("x"), in(5s));
    std::byte buffer[16];
    auto read = without->ReadSome(buffer, in(5s));
    // An error and an orderly end both count as a refusal; echoed data does not. A time-out is
    // excluded below because it would mean the server had said nothing at all.
    ASSERT_FALSE(read && *read > 0);
    if (!read) {
      EXPECT_NE(read.error().Code(), ErrorCode::TimedOut) << read.error().Text();
    }
  } else {
    EXPECT_NE(without.error().Code(), ErrorCode::TimedOut) << without.error().Text();
  }

  // The key belongs to the server's certificate, not to the client's, so the mismatch is found
  // while the pair is loaded.
  auto wrongKey = Connection::Open(
      "127.0.0.1", server.Port(),
      TlsOptions{.rootsFile = certs.CaCert(), .certFile = certs.ClientCert(), .keyFile = certs.ServerKey()}, in(5s));
  ASSERT_FALSE(wrongKey);
  EXPECT_THAT(wrongKey.error().Text(), HasSubstr("cannot load the client key"));
}

TEST(ConnectionTest, TheOfferedApplicationProtocolReachesTheServer) {
  testsupport::TestCertificates certs;
  testsupport::AlpnProbeServer probe(certs);
  const auto port = static_cast<std::uint16_t>(std::stoi(probe.Uri().substr(probe.Uri().rfind(':') + 1)));
  auto connection = Connection::Open("127.0.0.1", port, TlsOptions{.rootsFile = certs.CaCert(), .alpn = "x-quop"},
                                     in(5s));
  ASSERT_TRUE(connection) << connection.error().Text();
  // The probe closes once its side of the handshake is done; closing first could cut off
  // its last writes (and its thread has no shield against SIGPIPE).
  std::byte buffer[16];
  auto end = connection->ReadSome(buffer, in(5s));
  EXPECT_TRUE(!end || *end == 0);
  EXPECT_EQ(probe.Offered(), (std::vector<std::vector<std::string>>{{"x-quop"}}));
}

// An event loop reads with TryRead and polls only when HasBuffered is false: bytes that
// TLS already decrypted do not show on the descriptor.
TEST(ConnectionTest, TlsBytesAlreadyDecryptedAreReportedBeforeAPoll) {
  testsupport::TestCertificates certs;
  EchoServer server(EchoServer::Tls{certs});
  auto connection = Connection::Open("127.0.0.1", server.Port(), TlsOptions{.rootsFile = certs.CaCert()}, in(5s));
  ASSERT_TRUE(connection) << connection.error().Text();
  // The echo returns as one record, which TLS decrypts whole. The first 16-byte read leaves 184
  // bytes buffered, and 13 reads are needed: twelve of 16 bytes and one of 8.
  const std::string record(200, 'r');
  ASSERT_TRUE(connection->WriteAll(bytesOf(record), in(5s)));

  std::string got;
  std::byte small[16];
  bool sawBuffered = false;
  const auto deadline = in(5s);
  while (got.size() < record.size() && Clock::now() < deadline) {
    if (!connection->HasBuffered()) {
      pollfd entry{connection->Fd(), connection->PollEvents(), 0};
      ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    }
    auto outcome = connection->TryRead(small);
    ASSERT_TRUE(outcome) << outcome.error().Text();
    // NothingYet is allowed, since the descriptor can also wake for part of a record or for a TLS
    // session ticket. Such a pass adds no bytes and the loop polls again.
    ASSERT_NE(outcome->kind, ReadOutcome::Kind::Closed);
    got.append(reinterpret_cast<const char*>(small), outcome->size);
    sawBuffered = sawBuffered || connection->HasBuffered();
  }
  EXPECT_EQ(got, record);
  // Guards the test itself: without it the loop could pass without ever meeting the buffered state
  // it is meant to cover.
  EXPECT_TRUE(sawBuffered);
}

TEST(ConnectionTest, AWriteToAClosedPeerFailsWithoutASignal) {
  EchoServer server;
  auto connection = Connection::Open("127.0.0.1", server.Port(), std::nullopt, in(5s));
  ASSERT_TRUE(connection);
  ASSERT_EQ(roundTrip(*connection, "close"), "close");
  // Once the peer's close has arrived, nothing written can reach it any more (before
  // that, a slow peer's buffers could still take every chunk).
  bool closed = false;
  const auto deadline = in(5s);
  while (!closed && Clock::now() < deadline) {
    pollfd entry{connection->Fd(), connection->PollEvents(), 0};
    if (::poll(&entry, 1, 100) != 1) continue;
    std::byte byte[1];
    auto outcome = connection->TryRead(byte);
    ASSERT_TRUE(outcome) << outcome.error().Text();
    closed = outcome->kind == ReadOutcome::Kind::Closed;
  }
  ASSERT_TRUE(closed);
  // The first writes may still be taken; SIGPIPE would end the test process.
  const std::string chunk(64 * 1024, 'x');
  // Starts out as success, which lets the loop begin. It stops at the first failed write, or after
  // 50 chunks of 64 KiB, about 3.3 MB.
  Status written;
  for (int i = 0; i < 50 && written; ++i) written = connection->WriteAll(bytesOf(chunk), in(5s));
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().Text(), HasSubstr("write to 127.0.0.1:"));
}

// Run in a fresh process by the test below: plain connections alone must not start
// OpenSSL, whose first allocation ends the chance to replace its allocator.
TEST(ConnectionTest, PlainOnlyProcessChild) {
  // In an ordinary run the variable is absent and this test skips itself; only the parent test
  // sets it.
  if (std::getenv("QUOP_NET_PLAIN_CHILD") == nullptr) GTEST_SKIP() << "run by PlainConnectionsLeaveOpenSslAlone";
  auto forwardMalloc = [](std::size_t size, const char*, int) { return std::malloc(size); };
  auto forwardRealloc = [](void* block, std::size_t size, const char*, int) { return std::realloc(block, size); };
  auto forwardFree = [](void* block, const char*, int) { std::free(block); };
  // OpenSSL accepts new memory functions only until its first allocation, so the return value
  // tells whether it has been used. The replacements forward to the standard allocator and change
  // nothing else.
  if (CRYPTO_set_mem_functions(forwardMalloc, forwardRealloc, forwardFree) != 1) {
    // Builds that keep every linked library (the sanitizer builds) load the test
    // server's, which starts OpenSSL as it loads.
    GTEST_SKIP() << "OpenSSL was started before the test";
  }
  EchoServer server;
  auto connection = Connection::Open("127.0.0.1", server.Port(), std::nullopt, in(5s));
  ASSERT_TRUE(connection);
  EXPECT_EQ(roundTrip(*connection, "plain"), "plain");
  connection->Close();
  // Succeeds a second time only if OpenSSL allocated nothing while the plain server and connection
  // were at work.
  EXPECT_EQ(CRYPTO_set_mem_functions(forwardMalloc, forwardRealloc, forwardFree), 1);
}

TEST(ConnectionTest, PlainConnectionsLeaveOpenSslAlone) {
  // The process id keeps test runs going on at the same time from sharing one file.
  const std::string output = ::testing::TempDir() + "plain-child-" + std::to_string(::getpid()) + ".log";
  std::filesystem::remove(output);  // the child's output is appended
  ::setenv("QUOP_NET_PLAIN_CHILD", "1", 1);
  // Runs this same binary again, filtered to the one test, because TLS tests that ran earlier in
  // this process may already have started OpenSSL.
  const int code = testsupport::RunToCompletion(
      {"/proc/self/exe", "--gtest_filter=ConnectionTest.PlainOnlyProcessChild"}, output);
  ::unsetenv("QUOP_NET_PLAIN_CHILD");
  const std::string log = testsupport::ReadTextFile(output);
  EXPECT_EQ(code, 0) << log;
  std::filesystem::remove(output);
  if (log.find("OpenSSL was started before the test") != std::string::npos) GTEST_SKIP() << "see the child's skip";
  // Exit code 0 is not enough: a filter that matches no test, or a skipped test, also exits with
  // 0. This line shows that the child's test really ran and passed.
  EXPECT_THAT(log, HasSubstr("[  PASSED  ] 1 test.")) << log;
}

}  // namespace
}  // namespace quop::net
