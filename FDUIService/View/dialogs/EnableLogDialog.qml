import QtQuick
import FDUIService.Models

// The log-consent dialog over the whole window: the title, the scrolling text and the agree and
// disagree buttons on a panel of 790:470 at most. Hidden, it is neither visible nor enabled;
// shown, it takes every click, wheel turn and key, so nothing beneath reacts. Tab goes round the
// text and the two buttons, never out of the dialog; Return, Enter or Space press a button.
FocusScope {
    id: root
    objectName: "enableLogDialog"
    readonly property bool isShow: SettingsModel.consentShown

    visible: isShow
    enabled: isShow
    opacity: isShow ? 1 : 0
    focus: isShow

    Keys.onPressed: (event) => {
        event.accepted = true
        if (event.key === Qt.Key_Tab)
            consent.forceActiveFocus(Qt.TabFocusReason)
        else if (event.key === Qt.Key_Backtab)
            disagree.forceActiveFocus(Qt.BacktabFocusReason)
    }

    Image {
        anchors.fill: parent
        source: Assets.image("enable_log/mask")
        fillMode: Image.PreserveAspectCrop
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }

    // 16 around the panel; the panel keeps 790:470 and is at most 790 x 470.
    Item {
        id: panel
        objectName: "panel"
        readonly property real roomWidth: Math.max(0, root.width - 32)
        readonly property real roomHeight: Math.max(0, root.height - 32)
        width: Math.min(790, roomWidth, roomHeight * 790 / 470)
        height: width * 470 / 790
        anchors.centerIn: parent

        Image {
            anchors.fill: parent
            source: Assets.image("enable_log/background")
            fillMode: Image.PreserveAspectFit
        }

        Text {
            id: title
            objectName: "dialogTitle"
            x: 20
            y: 8
            width: panel.width - 40
            text: Strings.text("enable_log_title")
            font.pixelSize: 15
            font.bold: true
            color: "white"
            elide: Text.ElideRight
        }

        VESKScrollView {
            id: consent
            objectName: "content"
            KeyNavigation.tab: agree
            KeyNavigation.backtab: disagree
            x: 40
            y: title.y + title.height + 48
            width: panel.width - 80
            height: Math.max(0, buttons.y - 24 - y)
            content: "enable_log_content"
            fontPixelSize: 12
            textColor: "white"
        }

        Row {
            id: buttons
            spacing: 20
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 24

            VESKButton {
                id: agree
                objectName: "agreeButton"
                KeyNavigation.tab: disagree
                KeyNavigation.backtab: consent
                title: "enable_log_agree"
                onAction: SettingsModel.agree()
            }
            VESKButton {
                id: disagree
                objectName: "disagreeButton"
                KeyNavigation.tab: consent
                KeyNavigation.backtab: agree
                title: "enable_log_disagree"
                onAction: SettingsModel.disagree()
            }
        }
    }
}
