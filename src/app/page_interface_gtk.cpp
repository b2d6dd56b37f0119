/*
 * Bridges the page's script messages to handle_page_command. install_page_interface injects the
 * interface scripts into the kept page only and connects on_page_call to the message handler. Each
 * call then carries a cmd and optional args. It is refused outright when the view has left the
 * kept page. Otherwise it gets either an error message or the reply's value turned back into a
 * JavaScript value.
 */
#include "app/page_interface_gtk.hpp"

#include <string>

#include "app/app_context.hpp"
#include "app/opener_gtk.hpp"
#include "app/page_command.hpp"
#include "app/view_policy_gtk.hpp"

namespace qv {
namespace {

// Must match the detail in the signal name connected below, or no call reaches on_page_call.
constexpr const char* kHandlerName = "quorvalink";

std::string text_of(JSCValue* value) {
    if (!value || !jsc_value_is_string(value)) return {};
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// The call's arguments as JSON text; a call without arguments has an empty object.
std::string arguments_json(JSCValue* call) {
    // The property comes back referenced, hence the unref below. A failed JSON conversion leaves
    // the "{}" default in place.
    JSCValue* args = jsc_value_object_get_property(call, "args");
    std::string json = "{}";
    if (args && !jsc_value_is_undefined(args)) {
        if (char* text = jsc_value_to_json(args, 0)) {
            json = text;
            g_free(text);
        }
    }
    if (args) g_object_unref(args);
    return json;
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* call, WebKitScriptMessageReply* reply, gpointer view) {
    JSCValue* command = jsc_value_is_object(call) ? jsc_value_object_get_property(call, "cmd") : nullptr;
    const std::string name = text_of(command);
    if (command) g_object_unref(command);
    // Only the status page speaks to the program.
    if (!view_shows_kept_page(WEBKIT_WEB_VIEW(view))) {
        const std::string refusal = "command " + name + " not allowed";
        webkit_script_message_reply_return_error_message(reply, refusal.c_str());
        return TRUE;
    }
    // A call that is not an object also has an empty name, so it ends as an unknown command with
    // these empty arguments.
    const std::string args = jsc_value_is_object(call) ? arguments_json(call) : std::string("{}");

    PageReply answer = handle_page_command(name, args, open_in_default_browser);
    if (answer.kind != PageReplyKind::value) {
        webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
        return TRUE;
    }
    // A null value dumps as "null", so the page's call resolves with null.
    const std::string json = answer.value.dump();
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(call), json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

}  // namespace

void install_page_interface(WebKitWebView* view) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    // A null-terminated allow list: the scripts are injected only into documents at the kept
    // page's URI.
    const char* const only_the_page[] = {kept_page_uri(view), nullptr};
    for (std::string_view source : page_interface_scripts()) {
        const std::string text(source);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only_the_page, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::quorvalink", G_CALLBACK(on_page_call), view);
}

}  // namespace qv
