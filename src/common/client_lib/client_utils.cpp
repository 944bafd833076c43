/*
 * Logs in to the server, runs statements batch by batch and logs out. login_with_config turns the
 * config into a Login request, encrypting the password when a key is set, connects to the parsed
 * endpoint and yields a ClientSession. execute_query then sends the same statement request with
 * the session's ids until a reply's state ends the call, printing or collecting each batch, and
 * logout ends the session. The label map read from the first result document lives only for one
 * execute_query call. Failed gRPC calls become ErrorCode values through status_error, while a
 * result document that does not decode or a malformed label row stops the process.
 */
#include "common/client_lib/client_utils.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/client_lib/endpoint.h"
#include "common/client_lib/password_cipher.h"
#include "common/client_lib/stdout_line.h"
#include "common/data_type/data_set.h"
#include "common/error/error_into.h"
#include "common/proto/text_form.h"
#include "common/util/duration_timer.h"
#include "common/util/process_stop.h"

namespace velmora::client_lib {
namespace {

constexpr char kConnectLine[] = "connect to db ";
constexpr char kWelcomeLine[] = "Welcome to Velmora";
constexpr char kGraphLine[] = "Current Graph is: ";
constexpr char kNoGraphName[] = "None";
constexpr char kInvalidSessionId[] = "invalid session id...";
constexpr char kInvalidInstanceId[] = "invalid instance id...";
constexpr char kAuthFailed[] = "Authentication failed!";
constexpr char kGraphNotFound[] = "Graph not found while login, please check your config file";
constexpr char kCipherIvMissing[] =
    "the password cipher needs the server's 16-byte initialisation vector: cipher_key is set but cipher_iv "
    "is missing or not 16 bytes long";

constexpr char kStartLine[] = "start executing statement: {}";
constexpr char kErrorLine[] = "error: {}";
constexpr char kBatchLine[] = "batch@{} rows:{} spends: {}ms";
constexpr char kTotalLine[] = "total rows {} spends: {}ms";
constexpr char kTimeLine[] = "SystemTime {{ tv_sec: {}, tv_nsec: {} }}";
constexpr char kResultUnavailable[] = "Failed to fetch query result";
constexpr char kNotAVector[] = "Not a vector: {}";
constexpr char kNotAnUint32[] = "Not an uint32: {}";
constexpr char kNotAString[] = "Not a string: {}";
constexpr char kShortLabelRow[] =
    "the label row of a result holds {} values, not the type ids and the labels";
constexpr char kErrorColumn[] = "error";

// Reply states of a statement's batches.
constexpr int32_t kStateUnavailable = 0;
// A state that is neither 0 nor 3 sends the loop round for another batch.
constexpr int32_t kStateComplete = 3;

ErrorCode status_error(const GrpcStatus& status) {
  return from_grpc_status(status.code_number(), status.message);
}

// What goes into the request's password field.
Result<std::string> password_text(const ClientConfig& config) {
  // No key, or an empty key, sends the plain password, and then the vector is not checked at all.
  if (!config.cipher_key.has_value() || config.cipher_key->empty()) return config.password;
  // This check runs before login prints or connects, so a bad vector fails without any network
  // traffic.
  if (!config.cipher_iv.has_value() || config.cipher_iv->size() != kCipherIvSize) {
    return Err(ErrorCode::SystemParam(kCipherIvMissing));
  }
  CipherIv iv;
  // Copies the configured vector into the fixed-size array handed to encrypt_password.
  std::memcpy(iv.data(), config.cipher_iv->data(), iv.size());
  return encrypt_password(config.password, *config.cipher_key, iv);
}

// Truncates to whole milliseconds, so 1.9 ms prints as 1.
uint64_t whole_millis(const DurationTimer& timer) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timer.elapsed()).count());
}

// Puts the offending value's debug text into the message pattern and stops the process with the
// ValueTypeError text.
[[noreturn]] void stop_on_label_value(const char* format, const Value& value) {
  stop_process(
      ErrorCode::ValueTypeError(fmt::format(fmt::runtime(format), value.debug_string())).debug_string());
}

// Returns a reference into the row, so the row must outlive its use. Stops the process when the
// row has fewer than index+1 cells or the cell is not a vector.
const std::vector<Value>& label_list(const Row& row, size_t index) {
  if (row.data.size() <= index) stop_process(fmt::format(kShortLabelRow, row.data.size()));
  const Value& v = row.data[index];
  if (v.kind() != Value::Kind::Vector) stop_on_label_value(kNotAVector, v);
  return v.as_vector();
}

// Adds the pairs of the label row to `labels`; a later pair of the same
// 16-bit id replaces the earlier label.
void read_label_row(const Row& row, LabelMap& labels) {
  const std::vector<Value>& ids = label_list(row, 0);
  const std::vector<Value>& names = label_list(row, 1);
  // Lists of unequal length are paired only up to the shorter one, and the extra ids or names are
  // ignored.
  const size_t n = std::min(ids.size(), names.size());
  for (size_t i = 0; i < n; ++i) {
    if (ids[i].kind() != Value::Kind::UInt32) stop_on_label_value(kNotAnUint32, ids[i]);
    if (names[i].kind() != Value::Kind::String) stop_on_label_value(kNotAString, names[i]);
    // The id is cut to 16 bits, so ids 1 and 65537 share a key and the later label wins.
    labels[static_cast<uint16_t>(ids[i].as_uint32())] = names[i].as_string();
  }
}

void print_wall_clock() {
  timespec now{};
  // Uses wall-clock time, unlike the monotonic timers behind the spends figures.
  clock_gettime(CLOCK_REALTIME, &now);
  print_line(fmt::format(kTimeLine, static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)));
}

}  // namespace

query::ClientRequest statement_request(uint64_t session_id, uint64_t batch_size, uint32_t graph_id,
                                       std::string_view statement) {
  query::ClientRequest request;
  request.set_graph_id(graph_id);
  request.set_statement(std::string(statement));
  request.set_session_id(session_id);
  request.set_aux_value(0);
  request.set_batch_size(batch_size);
  return request;
}

Result<QueryOutput> execute_query(QueryServiceClient& client, uint64_t session_id, uint64_t batch_size,
                                  uint32_t graph_id, std::string_view statement, bool collect) {
  if (!collect) print_line(fmt::format(kStartLine, statement));
  const DurationTimer call_timer;
  uint32_t batch_number = 0;
  uint64_t total_rows = 0;
  // Any table reply clears this, even an empty one, and so does the first document with rows. Only
  // that first document with rows is checked for a label row.
  bool first_table = true;
  LabelMap labels;
  QueryOutput out;
  for (;;) {
    const DurationTimer batch_timer;
    // Each iteration sends an identical request; this code keeps no cursor of its own.
    CallResult<query::ClientResponse> reply =
        client.query(statement_request(session_id, batch_size, graph_id, statement));
    if (!reply.ok()) {
      if (!collect) print_line(fmt::format(kErrorLine, reply.error().message));
      return Err(status_error(reply.error()));
    }
    query::ClientResponse& response = reply.value();

    uint64_t batch_rows = 0;
    if (response.has_result()) {
      first_table = false;
      const common::DataSetMsg& table = response.result();
      batch_rows = static_cast<uint64_t>(table.row_size());
      if (collect) {
        // The header is taken from the first batch that fills it and is not overwritten by later
        // batches.
        if (out.header.empty()) out.header.assign(table.header().begin(), table.header().end());
        for (const common::ArrayMsg& row : table.row()) {
          std::vector<std::string>& texts = out.rows.emplace_back();
          texts.reserve(static_cast<size_t>(row.value_size()));
          for (const common::ValueMsg& value : row.value()) texts.push_back(proto::text_form(value));
        }
      } else {
        proto::printstd(table, /*with_header=*/true);
      }
    } else {
      // The data bytes are moved out of the reply. A decode failure stops the process instead of
      // returning an error.
      Result<DataSet> decoded = DataSet::new_from_rmp_msg(std::move(*response.mutable_data()));
      if (!decoded.ok()) stop_process(decoded.error().to_string());
      DataSet& data_set = decoded.value();
      if (first_table && !data_set.rows.empty()) {
        first_table = false;
        // A single row under a first column named "error" carries no label row, so it is kept and
        // shown whole.
        const bool error_row = data_set.rows.size() == 1 && !data_set.column_names.empty() &&
                               data_set.column_names.front() == kErrorColumn;
        if (!error_row) {
          read_label_row(data_set.rows.back(), labels);
          // The label row is removed before counting and printing, so it never appears in the
          // output.
          data_set.rows.pop_back();
        }
      }
      batch_rows = data_set.rows.size();
      if (collect) {
        if (out.header.empty()) out.header = data_set.column_names;
        for (const Row& row : data_set.rows) {
          std::vector<std::string>& texts = out.rows.emplace_back();
          texts.reserve(row.data.size());
          // Cells are labelled with the labels read so far in this call.
          for (const Value& value : row.data) texts.push_back(value.fmt_with_label(labels));
        }
      } else {
        data_set.printstd(/*with_header=*/true, labels);
      }
    }
    total_rows += batch_rows;

    // This runs after the batch has been shown or collected and counted, so an unavailable reply
    // still prints its rows, but collected rows are dropped by returning the error.
    if (response.state() == kStateUnavailable) return Err(ErrorCode::ResultUnavailable(kResultUnavailable));
    if (response.state() == kStateComplete) {
      if (!collect) {
        print_line(fmt::format(kTotalLine, total_rows, whole_millis(call_timer)));
        print_wall_clock();
        print_line("");
      }
      return out;
    }
    // The batch line is printed only for batches that do not complete the statement, numbered from
    // 0.
    if (!collect) print_line(fmt::format(kBatchLine, batch_number, batch_rows, whole_millis(batch_timer)));
    ++batch_number;
  }
}

Result<ClientSession> login_with_config(const ClientConfig& config) {
  query::LoginRequest request;
  request.set_user_name(config.user);
  // The password is worked out before anything is printed or sent, so a cipher error leaves no
  // trace on standard output.
  VELMORA_ASSIGN_OR_RETURN(std::string password, password_text(config));
  request.set_password(std::move(password));
  if (config.graph_id.has_value()) request.set_graph_id(*config.graph_id);
  if (config.graph_name.has_value()) request.set_graph_name(*config.graph_name);
  request.set_aux_flag(true);

  const std::string url = std::string(DB_SEARVER) + config.endpoint;
  print_line(std::string(kConnectLine) + url);

  const std::optional<Endpoint> endpoint = parse_endpoint(url);
  // A URL that fails parsing is reported as a transport error, like a failed connection.
  if (!endpoint.has_value()) return Err(from_grpc_transport_error(kTransportError));
  VELMORA_ASSIGN_OR_RETURN(
      QueryServiceClient client,
      QueryServiceClient::connect(*endpoint, std::chrono::seconds(config.connect_timeout)));

  // The client is a local here, so every error return below destroys it and closes the connection.
  CallResult<query::LoginResponse> reply = client.login(request);
  if (!reply.ok()) return Err(status_error(reply.error()));
  const query::LoginResponse& response = reply.value();

  if (!response.success()) {
    // The presence of a session id tells wrong credentials apart from a missing graph.
    if (response.has_session_id()) return Err(ErrorCode::AuthError(kAuthFailed));
    return Err(ErrorCode::GraphNotFound(kGraphNotFound));
  }
  // The welcome line is printed before the id checks, so it can appear even when the login then
  // fails.
  print_line(kWelcomeLine);
  if (!response.has_session_id()) return Err(ErrorCode::UnknownError(kInvalidSessionId));
  if (!response.has_graph_id()) return Err(ErrorCode::UnknownError(kInvalidInstanceId));
  // Prints the configured graph name, not a name from the reply.
  print_line(std::string(kGraphLine) + (config.graph_name.has_value() ? *config.graph_name : kNoGraphName));
  // batch_size comes from the config; the server grants only the two ids.
  return ClientSession{std::move(client), config.user, response.session_id(), response.graph_id(),
                       config.batch_size};
}

Status logout(QueryServiceClient& client, uint64_t session_id) {
  query::LogoutRequest request;
  request.set_session_id(session_id);
  CallResult<query::LogoutResponse> reply = client.logout(request);
  if (!reply.ok()) return Err(status_error(reply.error()));
  // A status of 0 means the session closed; any other value is reported with the reply's msg.
  if (reply->status() == 0) return ok_status();
  return Err(ErrorCode::FailToCloseSession(reply->msg()));
}

}  // namespace velmora::client_lib
