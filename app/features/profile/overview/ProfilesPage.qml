import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.Profiles

// The profiles list page: update all subscriptions, sort, add; the tiles in list order. An empty
// list sends the user home (`homeRequested`).
Page {
    id: page
    required property ProfilesNotifier notifier
    signal updateRequested()
    signal sortRequested()
    signal addRequested()
    signal homeRequested()
    // The details page of a profile (the tiles' Edit).
    signal editRequested(string id)

    title: Tr.lookup("pages.profiles.title")

    Connections {
        target: page.notifier
        function onListChanged(empty) { if (empty) page.homeRequested() }
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label { text: page.title; Layout.fillWidth: true; leftPadding: 12 }
            ToolButton {
                objectName: "updateSubscriptions"
                text: "\u21bb"
                ToolTip.text: Tr.lookup("pages.profiles.updateSubscriptions")
                Accessible.name: ToolTip.text
                onClicked: page.updateRequested()
            }
            ToolButton {
                objectName: "sortButton"
                text: "\u21c5"
                ToolTip.text: Tr.lookup("common.sort")
                Accessible.name: ToolTip.text
                onClicked: page.sortRequested()
            }
        }
    }

    BusyIndicator { anchors.centerIn: parent; visible: page.notifier.loading; running: visible }
    Label {
        objectName: "listError"
        anchors.centerIn: parent
        visible: page.notifier.errorText !== ""
        text: page.notifier.errorText
        textFormat: Text.PlainText
    }

    ListView {
        objectName: "profileList"
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        bottomMargin: 84
        model: page.notifier.profiles
        delegate: ProfileTile {
            required property var modelData
            width: ListView.view.width
            profile: modelData
            notifier: page.notifier
            onCloseRequested: page.homeRequested()
            onEditRequested: (id) => page.editRequested(id)
        }
    }

    RoundButton {
        objectName: "addProfile"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        text: "+ " + Tr.lookup("pages.profiles.add")
        radius: 16
        onClicked: page.addRequested()
    }
}
