/*
 * Decides what the device page may do outside itself and carries its file requests to the file
 * panel and back. pageCommitted records the address and raises a generation number; postMessage
 * checks token, origin and size, and its reply is sent only if the generation still matches.
 * Navigations that may not proceed and new-window requests share leaveForBrowser, so one gate and
 * one log limit cover both. The host must report commits and gestures as they happen, because
 * later decisions rest on them.
 */
#include "FDUIService/ViewModel/PageBridge.h"

#include <QPointer>
#include <QRandomGenerator>
#include <nlohmann/json.hpp>

#include "FDUIService/ViewModel/PageURL.h"

namespace fdui {

namespace {

// Four 32-bit words from the system generator give 32 hex digits, lowest four bits first: the word
// 0x1A becomes "a1000000".
std::string randomToken() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = QRandomGenerator::system()->generate();
    for (int j = 0; j < 8; ++j, word >>= 4) token.push_back(kHex[word & 0xF]);
  }
  return token;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement is never scanned again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool isFrameworkUrl(const QUrl& url, const std::string& port) {
  // QUrl::port() gives -1 when the address names no port, so such an address does not match even
  // port "80".
  return url.isValid() && url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1") &&
         url.userInfo().isEmpty() && QString::number(url.port()) == QString::fromStdString(port);
}

bool opensInBrowser(const QUrl& url) {
  return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
         !url.host().isEmpty();
}

NavigationDecision decideNavigation(const QUrl& url, bool isMainFrame, const std::string& port) {
  if (!isMainFrame) return {true, false};
  if (isFrameworkUrl(url, port) || url == QUrl(QString::fromLatin1(kBlankPage))) return {true, false};
  return {false, opensInBrowser(url)};
}

const char* newWindowDropReason(NewWindowVerdict verdict) {
  switch (verdict) {
    case NewWindowVerdict::open:
      return "";
    case NewWindowVerdict::noAddress:
      return "no address";
    case NewWindowVerdict::notFrameworkPage:
      return "not from the framework's page";
    case NewWindowVerdict::noUserGesture:
      return "not after a user action";
    case NewWindowVerdict::notWebAddress:
      return "not a web address";
    case NewWindowVerdict::tooSoon:
      return "another window opened less than a second ago";
  }
  return "";
}

// The first failing check names the reason. Only an accepted request moves lastOpened_: after one
// at 0 ms, another at 999 ms is too soon and one at 1000 ms may open.
NewWindowVerdict NewWindowGate::decide(const QUrl& url, bool fromFrameworkPage, bool userInitiated, TimePoint now) {
  if (url.isEmpty()) return NewWindowVerdict::noAddress;
  if (!fromFrameworkPage) return NewWindowVerdict::notFrameworkPage;
  if (!userInitiated) return NewWindowVerdict::noUserGesture;
  if (!opensInBrowser(url)) return NewWindowVerdict::notWebAddress;
  if (lastOpened_ && now - *lastOpened_ < kNewWindowInterval) return NewWindowVerdict::tooSoon;
  lastOpened_ = now;
  return NewWindowVerdict::open;
}

QString uwptoHtmlScript(const std::string& text) {
  // The JSON dump adds the quotes and escapes those inside the text. Invalid UTF-8 is replaced
  // instead of making dump() throw.
  std::string literal =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Old engines end a string literal at these two; JSON does not escape them.
  replaceAll(literal, "\u2028", "\\u2028");
  replaceAll(literal, "\u2029", "\\u2029");
  return QStringLiteral("(function(){try{window.UwptoHtml(") + QString::fromStdString(literal) +
         QStringLiteral(");return null;}catch(e){return String(e);}})()");
}

PageBridge::PageBridge(Environment environment, vesk::shared::VESKLog& log, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      log_(log),
      token_(environment_.token.empty() ? randomToken() : environment_.token),
      files_(environment_.chooser, log) {
  // The token and the file panel were already set from environment_ in the initialiser list, so
  // environment_ must stay declared before them.
  if (!environment_.port) environment_.port = [] { return frameworkPort(); };
  if (!environment_.now) environment_.now = [] { return std::chrono::steady_clock::now(); };
}

void PageBridge::pageCommitted(const QUrl& url) {
  committed_ = url;
  // Raised even when the address is the same, so a reload also cuts off replies meant for the
  // previous document.
  ++generation_;
}

void PageBridge::postMessage(const QString& token, const QString& body) {
  if (token.toStdString() != token_) {
    log_.error("Script message without the page token dropped");
    return;
  }
  if (!isFrameworkUrl(committed_, environment_.port())) {
    log_.error("Script message from " + committed_.toDisplayString().toStdString() + " dropped");
    return;
  }
  if (body.size() > kMaxMessageSize) return;
  const std::string bytes = body.toStdString();
  // The first limit counts UTF-16 units and spares the conversion of huge bodies; this one counts
  // UTF-8 bytes. 30,000 euro signs pass the first but make 90,000 bytes and stop here.
  if (bytes.size() > static_cast<std::size_t>(kMaxMessageSize)) return;
  const std::uint64_t generation = generation_;
  // The reply may come after the bridge is gone; the QPointer is then null and the reply is
  // discarded.
  QPointer<PageBridge> self(this);
  files_.handleRequest(bytes, [self, generation](std::string reply) {
    if (!self) return;
    // Origin and port are read afresh here, so a framework port that changed while the user was
    // choosing also drops the reply.
    if (self->generation_ != generation || !isFrameworkUrl(self->committed_, self->environment_.port())) {
      self->log_.info("The page that asked for a file has gone; reply dropped");
      return;
    }
    emit self->runScript(uwptoHtmlScript(reply));
  });
}

bool PageBridge::navigationRequested(const QUrl& url, bool isMainFrame) {
  const NavigationDecision decision = decideNavigation(url, isMainFrame, environment_.port());
  if (decision.allow) return true;
  // A gesture 4999 ms old still counts, one 5000 ms old does not, and none at all counts as no
  // user action.
  const bool gesture = lastGesture_ && environment_.now() - *lastGesture_ < kUserGestureLifetime;
  leaveForBrowser("Navigation to", url, gesture);
  return false;
}

void PageBridge::userGesture() { lastGesture_ = environment_.now(); }

void PageBridge::newWindowRequested(const QUrl& url, bool userInitiated) {
  leaveForBrowser("New window for", url, userInitiated);
}

void PageBridge::leaveForBrowser(const char* what, const QUrl& url, bool userInitiated) {
  // Read once, so the gate and the log limit judge the request by the same moment.
  const auto now = environment_.now();
  const NewWindowVerdict verdict =
      newWindows_.decide(url, isFrameworkUrl(committed_, environment_.port()), userInitiated, now);
  if (verdict == NewWindowVerdict::open) {
    // One gesture, one trip to the browser: a page cannot turn a click into a stream.
    lastGesture_.reset();
    openInBrowser(url);
    return;
  }
  if (verdict == NewWindowVerdict::noAddress) return;
  // A page that asks in a loop gets one line a second, not one per request.
  const auto held = newWindowDrops_.admit(now);
  if (!held) return;
  // The address is cut to 200 characters, since the page chooses its length.
  log_.info(std::string(what) + " " + url.toDisplayString().left(200).toStdString() + " dropped: " +
            newWindowDropReason(verdict) + vesk::shared::RepeatedLines::heldBackNote(*held, "dropped"));
}

void PageBridge::scriptFinished(const QVariant& result) {
  // The script from uwptoHtmlScript returns null on success and a string only from its catch
  // branch, so a string here means an error.
  if (result.typeId() == QMetaType::QString) log_.error(result.toString().toStdString());
}

void PageBridge::openInBrowser(const QUrl& url) {
  if (!environment_.runner) return;
  // By now the gate has limited the address to http or https with a host, and full encoding leaves
  // no raw spaces in it.
  const auto launched = environment_.runner->Launch({"xdg-open", url.toString(QUrl::FullyEncoded).toStdString()});
  if (!launched.ok()) log_.error("Cannot open " + url.toDisplayString().toStdString() + ": " + launched.error());
}

}  // namespace fdui
