// Direct TLS over the component's transport, with GnuTLS. The session runs
// on what the transport reads and writes (it never touches the socket
// itself), so connecting, reading and writing stay as non-blocking as the
// transport's own. The handshake verifies the server's certificate chain
// against the system's CA store or a CA file, and its name; only once that
// has passed does the handler hear of a connection, so nothing of the stream
// is ever written before. A failure ends the connection with ConnTlsFailed
// and its reason in failure().
#pragma once

#include <string>

#include <gnutls/gnutls.h>

#include <gloox/connectionbase.h>
#include <gloox/connectiondatahandler.h>

class TlsConnection : public gloox::ConnectionBase, gloox::ConnectionDataHandler {
 public:
  // Takes `transport` (connected or not) as its own. The chain is checked
  // against `caFile`, or the system's store when it is "", and the
  // certificate must name `name`.
  TlsConnection(gloox::ConnectionDataHandler* handler, gloox::ConnectionBase* transport, const std::string& caFile,
                const std::string& name);
  ~TlsConnection() override;

  gloox::ConnectionError connect() override;
  gloox::ConnectionError recv(int timeout) override;
  // Encrypts and hands the records to the transport; false before the
  // handshake has passed.
  bool send(const std::string& data) override;
  gloox::ConnectionError receive() override { return gloox::ConnNotConnected; }
  // Ends the session and closes the transport; the handler is not told.
  void disconnect() override;
  void getStatistics(long int& totalIn, long int& totalOut) override;
  gloox::ConnectionBase* newInstance() const override;

  // Why the last connection failed in TLS, "" if it did not.
  const std::string& failure() const { return failure_; }

  void handleReceivedData(const gloox::ConnectionBase* connection, const std::string& data) override;
  void handleConnect(const gloox::ConnectionBase* connection) override;
  void handleDisconnect(const gloox::ConnectionBase* connection, gloox::ConnectionError reason) override;

 private:
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);
  bool startSession();
  void continueHandshake();
  void readRecords();
  // Writes out what was held back; false when the connection has ended.
  bool uncork();
  void endSession();
  // Ends the connection for `reason` and tells the handler.
  void fail(gloox::ConnectionError reason, const std::string& why = "");
  // After a call into the session: true when the transport went down
  // meanwhile, which has now been handled.
  bool transportWentDown();
  std::string verificationFailure();
  std::string errorText(int error) const;

  gloox::ConnectionBase* transport_;
  std::string caFile_;
  std::string name_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool handshaking_ = false;
  bool busy_ = false;    // in a call into the session
  bool starved_ = false;  // the last call into the session asked for input there was not
  bool corked_ = false;  // what is sent is held back until the handler returns
  // Set when the transport ends while the session is writing through it.
  bool transportDown_ = false;
  gloox::ConnectionError transportReason_ = gloox::ConnNoError;
  std::string input_;  // what the transport read and the session has not
  size_t inputRead_ = 0;
  std::string record_;  // one record on its way to the transport
  std::string plain_;   // decrypted text on its way to the handler
  std::string failure_;
  long int totalIn_ = 0;
  long int totalOut_ = 0;
};
