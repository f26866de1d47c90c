// The broadcast of a signed-only transaction with the JSON-RPC method sendTransaction.
#include <chrono>
#include <memory>
#include <stdexcept>

#include "core/env.h"
#include "core/wallet/wallet.h"
#include "net/http.h"
#include "util/json_text.h"

#ifndef ZENTU_RPC_DEV
#error "ZENTU_RPC_DEV is set by cmake/wallet.cmake"
#endif

namespace core::wallet {
namespace {

// A sendTransaction reply is a small object; anything longer is refused.
constexpr std::size_t MAX_REPLY = 64 * 1024;
constexpr std::size_t MIN_SIGNED = 65;    // decoded bytes: more than a lone signature
constexpr std::size_t MAX_SIGNED = 1232;  // the network's packet limit for one transaction

struct Reply {
  std::string body;
  bool too_long = false;
};

// A time limit on each read: the transfer ends when no byte has moved for `limit`. (curl's
// low-speed check averages over several seconds, so the request's own bytes would hide a
// server that never answers.)
struct Idle {
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::uint64_t moved = 0;
  bool expired = false;
};

bool watch_idle(Idle& idle, const net::Progress& progress) {
  const auto now = std::chrono::steady_clock::now();
  if (progress.received + progress.sent != idle.moved) {
    idle.moved = progress.received + progress.sent;
    idle.last = now;
  } else if (now - idle.last > idle.limit) {
    idle.expired = true;
    return false;
  }
  return true;
}

bool collect(Reply& reply, std::string_view data) {
  if (reply.body.size() + data.size() > MAX_REPLY) {
    reply.too_long = true;
    return false;  // ends the transfer
  }
  reply.body.append(data);
  return true;
}

// A failure's detail is cut to this many characters.
constexpr int kDetailChars = 200;

WalletResult rpc_failure(const std::string& what) {
  return failure("unavailable", _cut("Solana RPC: " + what, kDetailChars));
}

// A copy of `value` with null in place of every array or object nested deeper than `depth`
// levels. The compact text shows each level's opening bracket before anything deeper, so its
// first `depth` characters are the original's; a reply of brackets alone cannot then nest the
// writer's recursion deep enough to exhaust the stack.
json pruned(const json& value, int depth) {
  if (!value.is_structured()) return value;
  if (depth == 0) return nullptr;
  json out = value.is_object() ? json::object() : json::array();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object()) {
      out[it.key()] = pruned(*it, depth - 1);
    } else {
      out.push_back(pruned(*it, depth - 1));
    }
  }
  return out;
}

// Strict base64 of more than 64 and at most 1232 bytes.
bool broadcastable(const std::string& signed_b64) {
  const auto length = _strict_base64_length(signed_b64);
  return length && *length >= MIN_SIGNED && *length <= MAX_SIGNED;
}

}  // namespace

std::optional<std::size_t> _strict_base64_length(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  return text.size() / 4 * 3 - pad;
}

const std::string& rpc_endpoint(const std::string& env) {
  static const std::string dev = ZENTU_RPC_DEV, stage = ZENTU_RPC_STAGE, prod = ZENTU_RPC_PROD;
  if (env == "dev") return dev;
  if (env == "stage") return stage;
  if (env == "prod") return prod;
  throw core::env::InvalidValueError("no RPC endpoint for the environment '" + env + "'");
}

const net::TlsContext& _tls_context() { return net::SSL_CONTEXT(); }

std::string _rpc_body(const std::string& signed_b64) {
  const json body = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "sendTransaction"},
                     {"params", json::array({signed_b64, {{"encoding", "base64"}, {"preflightCommitment", "confirmed"}}})}};
  return util::json_compact(body);
}

WalletResult _rpc_send(const std::string& signed_b64) {
  if (!broadcastable(signed_b64)) return failure("unavailable", "Malformed signed transaction");
  return _rpc_send_to(signed_b64, rpc_endpoint(core::env::current_env()), _tls_context());
}

WalletResult _rpc_result(long status, const std::string& body) {
  if (status < 200 || status > 299) return rpc_failure("HTTP status " + std::to_string(status));

  const json reply_json = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (reply_json.is_discarded()) return rpc_failure("the reply is not JSON");
  if (!reply_json.is_object()) throw std::runtime_error("Solana RPC: the reply is not a JSON object");

  const auto result = reply_json.find("result");
  if (result != reply_json.end() && result->is_string()) {
    return WalletResult{{"ok", true}, {"signature", result->get<std::string>()}};
  }
  std::string message;
  const auto err = reply_json.find("error");
  if (err != reply_json.end() && err->is_object()) {
    const auto m = err->find("message");
    if (m != err->end() && m->is_string()) {
      message = m->get<std::string>();
    } else if (m != err->end() && !m->is_null() && !m->empty()) {
      // An empty list or record says no more than an empty text: "no result" for all of them.
      message = util::json_compact(pruned(*m, kDetailChars));
    }
  }
  return rpc_failure(message.empty() ? "no result" : message);
}

WalletResult _rpc_send_to(const std::string& signed_b64, const std::string& endpoint, const net::TlsContext& tls,
                          long timeout_s) {
  if (!broadcastable(signed_b64)) return failure("unavailable", "Malformed signed transaction");
  const std::string body = _rpc_body(signed_b64);
  net::Request request;
  request.url = endpoint;
  request.headers = {"Content-Type: application/json", "User-Agent: Corvaz"};
  request.tls = &tls;
  request.connect_timeout = std::chrono::seconds(timeout_s);
  request.post = body;
  Reply reply;
  Idle idle{std::chrono::seconds(timeout_s)};
  net::Handlers handlers;
  handlers.on_body = [&](std::string_view data) { return collect(reply, data); };
  handlers.on_progress = [&](const net::Progress& progress) { return watch_idle(idle, progress); };
  const net::Result result = net::perform(request, handlers);
  if (reply.too_long) return rpc_failure("reply longer than " + std::to_string(MAX_REPLY) + " bytes");
  if (idle.expired) return rpc_failure("no data for " + std::to_string(timeout_s) + " seconds");
  if (!result.ok()) return rpc_failure(result.error);
  return _rpc_result(result.status, reply.body);
}

}  // namespace core::wallet
