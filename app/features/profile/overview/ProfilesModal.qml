import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.Profiles

// The profiles list as a bottom sheet for narrow windows: it opens at 0.6 of the window height
// and grows to 0.85 when dragged up; below the tiles Sort and Update subscriptions. An empty list
// closes it (`closeRequested`).
Item {
    id: sheet
    required property ProfilesNotifier notifier
    readonly property real windowHeight: Window.height > 0 ? Window.height : 800
    property real extent: 0.6
    signal closeRequested()
    signal updateRequested()
    signal sortRequested()
    // The details page of a profile (the tiles' Edit); the sheet closes first.
    signal editRequested(string id)

    implicitHeight: windowHeight * extent

    Connections {
        target: sheet.notifier
        function onListChanged(empty) { if (empty) sheet.closeRequested() }
    }

    DragHandler {
        target: null
        yAxis.enabled: true
        xAxis.enabled: false
        onTranslationChanged: sheet.extent = Math.min(0.85, Math.max(0.6, sheet.extent - translation.y / sheet.windowHeight / 10))
    }

    BusyIndicator { anchors.centerIn: parent; visible: sheet.notifier.loading; running: visible }
    Label {
        anchors.centerIn: parent
        visible: sheet.notifier.errorText !== ""
        text: sheet.notifier.errorText
        textFormat: Text.PlainText
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        visible: !sheet.notifier.loading && sheet.notifier.errorText === ""
        ListView {
            objectName: "profileList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            clip: true
            model: sheet.notifier.profiles
            delegate: ProfileTile {
                required property var modelData
                width: ListView.view.width
                profile: modelData
                notifier: sheet.notifier
                onCloseRequested: sheet.closeRequested()
                onEditRequested: (id) => sheet.editRequested(id)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "sortButton"
                text: Tr.lookup("common.sort")
                Layout.fillWidth: true
                onClicked: sheet.sortRequested()
            }
            Button {
                objectName: "updateSubscriptions"
                text: Tr.lookup("pages.profiles.updateSubscriptions")
                Layout.fillWidth: true
                onClicked: sheet.updateRequested()
            }
        }
    }
}
