#include "cloud/operator_api.hpp"

#include <utility>

namespace tovra {

// No slash is inserted, so the path must bring its own: base "a//" and path "/x" give "a/x".
std::string operator_url(std::string_view api_base, std::string_view path) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
    std::string url(api_base);
    url += path;
    return url;
}

Result<std::unique_ptr<http::Client>> operator_client(bool bypass_proxy) {
    return http::make_client(http::Settings{kOperatorTimeout, bypass_proxy, kOperatorDeadline});
}

http::Request operator_request(const ClientConfig& config, http::Method method,
                               std::string_view path, std::optional<std::string> json_body) {
    http::Request request{method, operator_url(config.api_base, path), std::move(json_body)};
    request.headers.emplace_back("X-API-Token", config.api_token);
    return request;
}

Result<std::string> fetch_reply_text(const ClientConfig& config, http::Method method,
                                     std::string_view path, std::optional<std::string> json_body,
                                     const CallMessages& messages,
                                     const std::function<bool()>& cancelled) {
    TOVRA_TRY_ASSIGN(auto client, operator_client(config.bypass_proxy));
    http::Request request = operator_request(config, method, path, std::move(json_body));
    http::TextOutcome out = http::exchange_text(*client, request, cancelled);
    if (out.kind != http::TextOutcome::Kind::Reply && cancelled && cancelled())
        return fail(kCancelled);
    switch (out.kind) {
        case http::TextOutcome::Kind::NoReply:
            return fail(out.timed_out ? Cause::Timeout : Cause::OperatorUnreachable,
                        messages.transport(request.url, out.cause));
        case http::TextOutcome::Kind::BodyFailed:
            return fail(out.timed_out ? Cause::Timeout : Cause::OperatorUnreachable, out.cause);
        case http::TextOutcome::Kind::Reply:
            break;
    }
    // A refused token is the one status the user can mend here (in the settings).
    const bool token_refused = out.status == 401 || out.status == 403;
    if (!http::is_success(out.status))
        return fail(token_refused ? Cause::TokenRefused : Cause::OperatorRefused,
                    messages.status_prefix + http::status_text(out.status) + ": " +
                        http::quote_body(out.text));
    return std::move(out.text);
}

void post_ignoring_outcome(const ClientConfig& config, std::string_view path, std::string json_body,
                           std::optional<std::chrono::steady_clock::time_point> end_by) {
    // Set up here rather than through operator_client, which has no parameter for `end_by`.
    http::Settings settings{kOperatorTimeout, config.bypass_proxy, kOperatorDeadline};
    settings.end_by = end_by;
    auto client = http::make_client(settings);
    if (!client) return;
    http::Request request =
        operator_request(config, http::Method::Post, path, std::move(json_body));
    http::ReplyHandlers handlers;
    // Stop at the head: nothing in the reply is used.
    handlers.on_head = [](const http::ReplyHead&) { return false; };
    (void)(*client)->perform(request, handlers);
}

Status download(const ClientConfig& config, std::string_view path,
                const DownloadHandlers& handlers) {
    TOVRA_TRY_ASSIGN(auto client, http::make_client(http::Settings{
                                      kDownloadTimeout, config.bypass_proxy, kDownloadDeadline}));
    http::Request request = operator_request(config, http::Method::Get, path);

    // The callbacks write these through references and the code after perform reads them, so they
    // must stay declared outside the callbacks.
    http::ReplyHead head;
    std::string error_bytes;    // the body of a failed status, kept for the message
    std::optional<Error> stop;  // a handler's failure
    http::ReplyHandlers reply;
    reply.on_head = [&](const http::ReplyHead& h) {
        head = h;
        // A failed status reads on to collect its body for the message, and on_start is not called
        // for it.
        if (!http::is_success(h.status)) return true;
        if (handlers.on_start) {
            if (Status st = handlers.on_start(); !st) {
                stop = fail(st.error());
                return false;
            }
        }
        return true;
    };
    reply.on_piece = [&](std::string_view piece) {
        // The body of a failed status goes into error_bytes and never reaches the caller's
        // on_piece.
        if (!http::is_success(head.status)) {
            // Only the start of it is ever quoted: stop once a little more than that is in.
            error_bytes.append(piece);
            // Reaching the limit ends the exchange as Stopped, which is why the status branch
            // below takes Stopped as well as Complete.
            return error_bytes.size() < 4 * http::kQuotedBodyBytes;
        }
        if (Status st = handlers.on_piece(piece); !st) {
            stop = fail(st.error());
            return false;
        }
        return true;
    };

    reply.cancelled = handlers.cancelled;

    http::Outcome out = client->perform(request, reply);
    // Tested before the status, since a cancel can come before the reply's head has filled `head`.
    // A handler's own failure in `stop` takes precedence. The predicate is asked a second time
    // here, so it has to keep answering true once it has done so.
    if (out.kind == http::Outcome::Kind::Stopped && !stop && handlers.cancelled &&
        handlers.cancelled())
        return fail("下载已取消");
    if (out.kind == http::Outcome::Kind::NoReply)
        return fail(out.timed_out ? Cause::Timeout : Cause::OperatorUnreachable,
                    "下载安装包失败: " + out.cause);
    // The failed status is reported even if reading its body failed; the text after the colon is
    // then empty.
    if (!http::is_success(head.status)) {
        std::string body;
        if (out.kind == http::Outcome::Kind::Complete || out.kind == http::Outcome::Kind::Stopped)
            body = http::quote_body(http::decode_body(error_bytes, head.content_type));
        return fail("下载安装包失败 HTTP " + http::status_text(head.status) + ": " + body);
    }
    // Only a 2xx reply gets this far, so `stop`, when set, holds the error of on_start or
    // on_piece.
    if (out.kind == http::Outcome::Kind::Stopped)
        return stop ? std::move(*stop) : fail(Cause::DownloadCut, "下载中断");
    if (out.kind == http::Outcome::Kind::BodyFailed)
        return fail(Cause::DownloadCut, "下载中断: " + out.cause);
    return {};
}

}  // namespace tovra
