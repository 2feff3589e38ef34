/* The start-up benchmark's peer: a bare WebKitGTK window titled and sized as
 * the program's window "main", showing the same built-in page from the folder
 * given as argv[1] through a scheme of its own (the page names its assets by
 * absolute paths, so file:// would not find them), or the page at the URL
 * given as argv[2] (an online start). */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* mime_of(const char* path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  if (g_str_has_suffix(path, ".svg")) return "image/svg+xml";
  if (g_str_has_suffix(path, ".png")) return "image/png";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer folder) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || g_str_equal(path, "/")) path = "/index.html";
  char* file = g_build_filename(folder, path, NULL);
  char* body = NULL;
  gsize size = 0;
  GError* error = NULL;
  if (strstr(path, "..") || !g_file_get_contents(file, &body, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime_of(path));
    g_object_unref(stream);
  }
  g_free(file);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    g_printerr("usage: %s PAGE-FOLDER [URL]\n", argv[0]);
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "zorbu", serve, argv[1], NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "zorbu");

  GtkWidget* view = webkit_web_view_new();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "AI佐尔布");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argc > 2 ? argv[2] : "zorbu://localhost/index.html");
  gtk_main();
  return 0;
}
