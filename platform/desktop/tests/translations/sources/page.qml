import QtQuick

Item {
    property string title: QT_TRID_NOOP("farewell")
    property string caption: QT_TRID_NOOP("caption_without_text")

    Text { text: qsTrId("greeting") }
    Text { text: qsTrId("qml_text_without_text") }
    Text { text: qsTrId(parent.title) }
}
