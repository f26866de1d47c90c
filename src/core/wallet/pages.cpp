// The two pages the user's browser runs. Each talks to the wallet extension and posts one JSON
// answer back to its own origin.
#include <string>

#include "core/wallet/wallet.h"
#include "util/json_text.h"

namespace core::wallet {
namespace {

// Shared head, body style, paragraph and the three helpers of both pages; the page's own title,
// first text, embedded values and steps are put around them.
#define ZENTU_WALLET_HEAD(TITLE, FIRST_TEXT)                                                        \
  "<!doctype html>\n"                                                                             \
  "<html>\n"                                                                                      \
  "<head>\n"                                                                                      \
  "<meta charset=\"utf-8\">\n"                                                                    \
  "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"                     \
  "<title>" TITLE "</title>\n"                                                                    \
  "<style>\n"                                                                                     \
  "body{font-family:system-ui,sans-serif;background:#07090F;color:#F0F4FF;display:flex;"          \
  "align-items:center;justify-content:center;min-height:100vh;margin:0}\n"                        \
  "#m{max-width:360px;text-align:center;line-height:1.5}\n"                                       \
  "</style>\n"                                                                                    \
  "</head>\n"                                                                                     \
  "<body>\n"                                                                                      \
  "<p id=\"m\">" FIRST_TEXT "</p>\n"                                                              \
  "<script>\n"

// send() reads the global nonce, so a page using these helpers must declare it. Its relative URL
// keeps the host the page was loaded from, which the server compares with the attempt's host.
// waitForProvider() looks once at once and then up to 20 times, 150 ms apart, giving an extension
// that adds its object late about 3 seconds before null is returned. message() also copes with
// thrown values that are not Error objects. isRejection() accepts code 4001 or a message
// containing reject, denied or cancel in any letter case, so "User Denied" counts as a rejection.
#define ZENTU_WALLET_HELPERS                                                                      \
  "function say(text) { document.getElementById(\"m\").textContent = text; }\n"                    \
  "async function send(obj) {\n"                                                                  \
  "  await fetch(\"/result/\" + nonce, {method: \"POST\", headers: {\"Content-Type\": "              \
  "\"application/json\"}, body: JSON.stringify(obj)});\n"                                         \
  "}\n"                                                                                           \
  "function find() {\n"                                                                           \
  "  if (window.phantom && window.phantom.solana) return window.phantom.solana;\n"                \
  "  if (window.solana && window.solana.isPhantom) return window.solana;\n"                       \
  "  return null;\n"                                                                              \
  "}\n"                                                                                           \
  "function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }\n"             \
  "async function waitForProvider() {\n"                                                          \
  "  var p = find();\n"                                                                           \
  "  for (var i = 0; !p && i < 20; i++) { await sleep(150); p = find(); }\n"                       \
  "  return p;\n"                                                                                 \
  "}\n"                                                                                           \
  "function message(e) { return (e && e.message) ? String(e.message) : String(e); }\n"             \
  "function isRejection(e) {\n"                                                                   \
  "  if (e && e.code === 4001) return true;\n"                                                    \
  "  return /reject|denied|cancel/i.test(message(e));\n"                                          \
  "}\n"

// Closes the script element that the head leaves open, so a page's variables, helpers and steps
// must all stand between the two.
#define ZENTU_WALLET_TAIL "</script>\n</body>\n</html>\n"

}  // namespace

// The page for a connect attempt. The nonce placeholder has no quotes around it because the
// inserted JSON literal brings its own. The key goes out as publicKey, the one member
// Attempt::accept takes as success for this kind. A missing extension is reported straight away,
// so the waiting caller need not sit out its timeout. In the catch block the failed send is
// swallowed so that the closing text still appears when the server has already stopped.
const std::string_view CONNECT_PAGE =
    ZENTU_WALLET_HEAD("Connect Phantom", "Connecting to Phantom\xE2\x80\xA6")
    "var nonce = %(nonce)s;\n"
    ZENTU_WALLET_HELPERS
    "(async function () {\n"
    "  var provider = await waitForProvider();\n"
    "  if (!provider) {\n"
    "    say(\"Phantom was not found in this browser. Install or enable the Phantom extension, then try again in "
    "Zentu.\");\n"
    "    await send({error: \"unavailable\", detail: \"Phantom extension not found in the browser\"});\n"
    "    return;\n"
    "  }\n"
    "  try {\n"
    "    var answer = await provider.connect();\n"
    "    await send({publicKey: String(answer.publicKey)});\n"
    "    say(\"Connected. You can close this tab and return to Zentu.\");\n"
    "  } catch (e) {\n"
    "    var rejected = isRejection(e);\n"
    "    try { await send({error: rejected ? \"rejected\" : \"unavailable\", detail: message(e)}); } catch (_) {}\n"
    "    say(rejected ? \"The connection was rejected. You can close this tab.\"\n"
    "                 : \"Phantom could not connect. You can close this tab.\");\n"
    "  }\n"
    "})();\n"
    ZENTU_WALLET_TAIL;

// The page for a sign attempt. The connected key must equal expected before any signing is asked
// for. base58Decode keeps bytes lowest first until the final reverse: "21" gives 1, then 1 * 58 +
// 0 = 58; each leading "1" adds a zero byte. The routes run in order: two let the wallet send and
// yield a signature, the last yields signed bytes in base64 for sign_and_send to broadcast. An
// empty result or ordinary error moves on to the next route, but a rejection stops. The joined
// notes are cut to 190, within the 200 characters accept() keeps.
const std::string_view SIGN_PAGE =
    ZENTU_WALLET_HEAD("Create token account", "Opening Phantom to create your Brelt token account\xE2\x80\xA6")
    "var nonce = %(nonce)s;\n"
    "var tx = %(tx)s;\n"
    "var expected = %(expected)s;\n"
    ZENTU_WALLET_HELPERS
    "var ALPHABET = \"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz\";\n"
    "function base58Decode(text) {\n"
    "  var bytes = [];\n"
    "  for (var i = 0; i < text.length; i++) {\n"
    "    var carry = ALPHABET.indexOf(text[i]);\n"
    "    if (carry < 0) throw new Error(\"bad base58\");\n"
    "    for (var j = 0; j < bytes.length; j++) {\n"
    "      carry += bytes[j] * 58;\n"
    "      bytes[j] = carry & 0xff;\n"
    "      carry >>= 8;\n"
    "    }\n"
    "    while (carry > 0) { bytes.push(carry & 0xff); carry >>= 8; }\n"
    "  }\n"
    "  for (var k = 0; k < text.length && text[k] === \"1\"; k++) bytes.push(0);\n"
    "  return new Uint8Array(bytes.reverse());\n"
    "}\n"
    "function base64Encode(bytes) {\n"
    "  var s = \"\";\n"
    "  for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);\n"
    "  return btoa(s);\n"
    "}\n"
    "function signatureOutcome(answer) {\n"
    "  var sig = answer && answer.signature;\n"
    "  return {signature: sig ? String(sig) : \"\"};\n"
    "}\n"
    "(async function () {\n"
    "  var provider = await waitForProvider();\n"
    "  if (!provider) {\n"
    "    say(\"Phantom was not found in this browser.\");\n"
    "    await send({error: \"unavailable\", detail: \"Phantom extension not found in the browser\"});\n"
    "    return;\n"
    "  }\n"
    "  async function fail(e) {\n"
    "    var rejected = isRejection(e);\n"
    "    try { await send({error: rejected ? \"rejected\" : \"unavailable\", detail: message(e)}); } catch (_) {}\n"
    "    say(rejected ? \"The transaction was rejected. You can close this tab.\"\n"
    "                 : \"Phantom could not send the transaction. You can close this tab.\");\n"
    "  }\n"
    "  var connected, transaction;\n"
    "  try { connected = await provider.connect(); } catch (e) { await fail(e); return; }\n"
    "  if (String(connected.publicKey) !== expected) {\n"
    "    say(\"Phantom is connected to a different wallet than the one linked in Zentu. Switch accounts in "
    "Phantom and try again.\");\n"
    "    await send({error: \"rejected\", detail: \"Phantom is connected to a different wallet than the linked "
    "one\"});\n"
    "    return;\n"
    "  }\n"
    "  try {\n"
    "    var bytes = base58Decode(tx);\n"
    "    transaction = {version: \"legacy\", signatures: [], serialize: function () { return bytes; }};\n"
    "  } catch (e) { await fail(e); return; }\n"
    "  var routes = [\n"
    "    async function () { return signatureOutcome(await provider.signAndSendTransaction(transaction)); },\n"
    "    async function () {\n"
    "      return signatureOutcome(await provider.request({method: \"signAndSendTransaction\", params: {message: "
    "tx}}));\n"
    "    },\n"
    "    async function () {\n"
    "      var signed = await provider.signTransaction(transaction);\n"
    "      return {signedTransaction: base64Encode(signed.serialize())};\n"
    "    }\n"
    "  ];\n"
    "  var notes = [];\n"
    "  for (var r = 0; r < routes.length; r++) {\n"
    "    try {\n"
    "      var outcome = await routes[r]();\n"
    "      var key = outcome.signature ? \"signature\" : (outcome.signedTransaction ? \"signedTransaction\" : null);\n"
    "      if (!key) { notes.push(\"empty result\"); continue; }\n"
    "      var only = {};\n"
    "      only[key] = outcome[key];\n"
    "      await send(only);\n"
    "      say(\"Done. You can close this tab and return to Zentu.\");\n"
    "      return;\n"
    "    } catch (e) {\n"
    "      if (isRejection(e)) {\n"
    "        try { await send({error: \"rejected\", detail: message(e)}); } catch (_) {}\n"
    "        say(\"The transaction was rejected. You can close this tab.\");\n"
    "        return;\n"
    "      }\n"
    "      notes.push(message(e));\n"
    "    }\n"
    "  }\n"
    "  try { await send({error: \"unavailable\", detail: notes.join(\" | \").slice(0, 190)}); } catch (_) {}\n"
    "  say(\"Phantom could not send the transaction. You can close this tab.\");\n"
    "})();\n"
    ZENTU_WALLET_TAIL;

namespace {

// Replaces every occurrence in place. The placeholder must not be empty: an empty one is found at
// every position and the loop would never end. Text without the placeholder is left unchanged.
void replace_all(std::string& text, const std::string& placeholder, const std::string& value) {
  // The search resumes behind the inserted value, so a value that contains the placeholder is not
  // expanded again. A quoted nonce takes 34 characters, so after a hit at position 100 the search
  // goes on from 134.
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The value as a JSON string literal, every character outside ASCII escaped.
std::string literal(const std::string& value) { return util::json_compact(json(value)); }

}  // namespace

// Builds the page anew for each GET the server accepts, so a reload shows the same attempt with
// the same nonce. Any kind other than "sign" gets the connect page, matching the test in
// Attempt::accept.
std::string _fill_page(const Attempt& attempt) {
  // A copy of the template, since the replacements edit the text in place and the constants serve
  // later attempts as well.
  std::string page(attempt.kind == "sign" ? SIGN_PAGE : CONNECT_PAGE);
  // Later replacements scan the values already inserted. The nonce consists of letters, digits,
  // "-" and "_", so it can neither form another placeholder nor end the script string or element
  // it stands in.
  replace_all(page, "%(nonce)s", literal(attempt.nonce));
  // Only the sign page holds these two placeholders. sign_and_send has checked both values to be
  // non-empty base58 before the attempt is created, so neither can contain a quote, an angle
  // bracket or a percent sign.
  if (attempt.kind == "sign") {
    replace_all(page, "%(tx)s", literal(attempt.transaction));
    // The page compares this with the connected key as plain text, so it has to be the same base58
    // spelling the wallet reports.
    replace_all(page, "%(expected)s", literal(attempt.expected));
  }
  return page;
}

}  // namespace core::wallet
