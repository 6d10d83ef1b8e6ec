/*
 * Lets a worker thread show GTK dialogs and wait for their outcome. Work is queued on the default
 * main context together with a promise, and the worker blocks on the matching future. A chooser or
 * message box is only opened there; its "response" handler fulfils the promise later, so the GTK
 * loop keeps running meanwhile. Callers must therefore be off the GTK thread, or the wait would
 * stall the loop that delivers the response.
 */
#include "shell/gtk/gtk_dialogs.hpp"

#include <future>
#include <gtk/gtk.h>

namespace selvo {

namespace fs = std::filesystem;

namespace {

// Runs `fn` on the GTK thread and waits for the value it hands to its promise.
template <class T, class Fn> T onGtkThread(Fn fn) {
    struct Job {
        Fn fn;
        std::promise<T> done;
    };
    auto* job = new Job{std::move(fn), {}};
    // Taken before the job is queued, because the GTK thread may run and delete the job before
    // g_main_context_invoke returns.
    auto result = job->done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            // The promise moves out of the job, so `fn` may return with it still unfulfilled and
            // the job can be deleted while the worker keeps waiting.
            j->fn(std::move(j->done));
            delete j;
            return G_SOURCE_REMOVE;
        },
        job);
    return result.get();
}

// State that outlives choose()'s lambda: it holds the chooser reference and the waiting worker's
// promise until onChooserResponse releases both.
struct ChooserRun {
    GtkFileChooserNative* chooser;
    std::string defaultExtension;
    std::promise<std::optional<fs::path>> done;
};

void onChooserResponse(GtkNativeDialog* dialog, gint response, gpointer p) {
    auto* run = static_cast<ChooserRun*>(p);
    std::optional<fs::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = fs::path(name);
            g_free(name);
        }
    }
    // The extension is empty for an open dialog, so a picked file keeps its exact name.
    if (chosen && !run->defaultExtension.empty()) {
        fs::path completed = withDefaultExtension(*chosen, run->defaultExtension);
        std::error_code ec;
        // The error_code overload reports a failed lookup as false, so no exception passes through
        // GTK's C frames.
        if (completed != *chosen && fs::exists(completed, ec)) {
            // The typed name had no extension and the completed name is taken: show the chooser
            // again on the completed name, so that replacing that file goes through the
            // chooser's own overwrite confirmation.
            GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
            gtk_file_chooser_set_current_folder(fc, completed.parent_path().c_str());
            gtk_file_chooser_set_current_name(fc, completed.filename().c_str());
            gtk_native_dialog_show(dialog);
            // `run` stays alive and the promise unset: the worker goes on waiting, and the next
            // response arrives here with the same state.
            return;
        }
        chosen = std::move(completed);
    }
    // Any response other than accept yields nullopt.
    run->done.set_value(std::move(chosen));
    g_object_unref(run->chooser);
    delete run;
}

} // namespace

std::string caseFreePattern(const std::string& extension) {
    std::string out = "*.";
    for (char c : extension) {
        const char lo = static_cast<char>(g_ascii_tolower(c)), up = static_cast<char>(g_ascii_toupper(c));
        // Digits, punctuation and non-ASCII bytes have no ASCII case pair and are copied as they
        // are: "mp3" gives "*.[mM][pP]3".
        if (lo == up) {
            out.push_back(c);
        } else {
            out += '[';
            out.push_back(lo);
            out.push_back(up);
            out += ']';
        }
    }
    return out;
}

std::optional<fs::path> GtkDialogs::choose(const DialogSpec& spec) {
    return onGtkThread<std::optional<fs::path>>([spec](std::promise<std::optional<fs::path>> done) {
        const bool save = spec.kind == DialogSpec::Kind::save;
        // No parent: the window stays usable (and closable) while the chooser is up.
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            spec.title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
            nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, spec.filterName.c_str());
        // All patterns go into one filter, so a file matching any one of the extensions is listed.
        for (const auto& e : spec.extensions) gtk_file_filter_add_pattern(filter, caseFreePattern(e).c_str());
        gtk_file_chooser_add_filter(fc, filter);
        gtk_file_chooser_set_filter(fc, filter);
        if (spec.startFolder) gtk_file_chooser_set_current_folder(fc, spec.startFolder->c_str());
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            gtk_file_chooser_set_current_name(fc, spec.proposedName.c_str());
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
        // Freed by the final response, not here, since this lambda returns while the chooser is
        // still open.
        auto* run = new ChooserRun{chooser, save ? spec.defaultExtension : std::string(), std::move(done)};
        g_signal_connect(chooser, "response", G_CALLBACK(onChooserResponse), run);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void GtkDialogs::showWriteError(const std::string& text) {
    onGtkThread<bool>([text](std::promise<bool> done) {
        // The text goes through "%s" so that a percent sign in it, as in a file name, is not read
        // as a format directive.
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), std::string(kWriteErrorTitle).c_str());
        // On the heap because the handler receives a single pointer and runs after this lambda has
        // returned.
        auto* p = new std::promise<bool>(std::move(done));
        g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                             auto* pr = static_cast<std::promise<bool>*>(data);
                             gtk_widget_destroy(GTK_WIDGET(d));
                             // Releases the worker only once the box is destroyed; closing the box
                             // also emits "response", so that path ends the wait too.
                             pr->set_value(true);
                             delete pr;
                         }),
                         p);
        gtk_window_present(GTK_WINDOW(box));
    });
}

std::optional<fs::path> GtkDialogs::downloadsFolder() {
    // g_get_user_special_dir is not thread-safe on first use: ask the GTK thread.
    return onGtkThread<std::optional<fs::path>>([](std::promise<std::optional<fs::path>> done) {
        const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        // GLib owns `dir`, so it is copied into the path and not freed; null means no downloads
        // folder is configured.
        done.set_value(dir ? std::optional<fs::path>(dir) : std::nullopt);
    });
}

} // namespace selvo
