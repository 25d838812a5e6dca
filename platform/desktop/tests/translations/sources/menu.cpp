// Read by lupdate only (not compiled).
const char* const kIds[] = {QT_TRID_NOOP("%@_title"), QT_TRID_NOOP("cpp_id_without_text")};

QString QuitTitle() { return qtTrId("%@_quit_title"); }
QString Missing() { return qtTrId("cpp_text_without_text"); }
