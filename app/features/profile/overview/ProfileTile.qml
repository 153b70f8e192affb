import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.Notification
import QuarnVPN.Profiles

// One profile of the list, or the home screen's main tile of the active profile. The name and
// the usage line are plain text. A tap on a list tile makes the profile active (a second tap is
// ignored until the list answers) and asks to close the list; a failed selection shows its
// error toast.
ItemDelegate {
    id: tile
    required property var profile
    property ProfilesNotifier notifier
    property bool mainTile: false
    property bool selecting: false
    signal closeRequested()
    signal openListRequested()
    signal editRequested(string id)

    implicitHeight: Math.max(48, content.implicitHeight + 16)
    Accessible.name: mainTile ? Tr.lookup("pages.profiles.viewAllProfiles") : nameLabel.Accessible.name

    background: Rectangle {
        radius: 12
        color: tile.down ? "#e8e8f0" : "#f7f7fb"
        border.width: tile.profile.active ? 1 : 0
        border.color: "#79747e"
    }

    onClicked: {
        if (mainTile) {
            openListRequested()
            return
        }
        if (selecting) return
        selecting = true
        notifier.select(profile.id)
        closeRequested()
    }
    Connections {
        target: tile.notifier
        function onListChanged() { tile.selecting = false }
        // Only the tile that chose shows the failure.
        function onSelectFailed(text) {
            if (!tile.selecting) return
            tile.selecting = false
            InAppNotificationController.showErrorToast(text)
        }
    }

    contentItem: RowLayout {
        id: content
        spacing: 8
        Item {
            objectName: "actionArea"
            visible: tile.profile.remote || !tile.mainTile
            Layout.preferredWidth: 48
            Layout.fillHeight: true
            // The main tile's update button, disabled while the profile's update runs; list
            // tiles hold the actions menu.
            ToolButton {
                objectName: "updateButton"
                visible: tile.mainTile
                anchors.centerIn: parent
                text: "↻"
                ToolTip.text: Tr.lookup("pages.profiles.update")
                Accessible.name: ToolTip.text
                enabled: tile.notifier !== null
                         && !tile.notifier.updatingIds.includes(tile.profile.id)
                onClicked: tile.notifier.update(tile.profile.id)
            }
            Loader {
                objectName: "actionsMenu"
                anchors.centerIn: parent
                active: !tile.mainTile && tile.notifier !== null
                sourceComponent: ProfileActionsMenu {
                    profile: tile.profile
                    notifier: tile.notifier
                    onEditRequested: (id) => tile.editRequested(id)
                }
            }
        }
        Rectangle {
            visible: tile.profile.active && (tile.profile.remote || !tile.mainTile)
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: "#79747e"
        }
        ColumnLayout {
            Layout.fillWidth: true
            RowLayout {
                Label {
                    id: nameLabel
                    objectName: "profileName"
                    text: tile.profile.name
                    textFormat: Text.PlainText
                    font.family: "Emoji"
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Accessible.name: tile.profile.active || tile.mainTile
                        ? Tr.root.pages.profiles.activeProfileName(tile.profile.name)
                        : Tr.root.pages.profiles.nonActiveProfileName(tile.profile.name)
                }
                Label { visible: tile.mainTile; text: "\u25be" }
            }
            ProgressBar {
                objectName: "usageBar"
                visible: tile.profile.hasUsage
                value: tile.profile.ratio || 0
                Layout.fillWidth: true
                implicitHeight: 6
            }
            RowLayout {
                visible: tile.profile.hasUsage
                Layout.fillWidth: true
                Label {
                    objectName: "trafficText"
                    text: tile.profile.trafficText || ""
                    textFormat: Text.PlainText
                    LayoutMirroring.enabled: false
                    Accessible.name: tile.profile.trafficLabel || ""
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "remainingText"
                    text: tile.profile.remainingText || ""
                    textFormat: Text.PlainText
                    color: tile.profile.remainingError ? "#b3261e" : palette.text
                }
            }
        }
    }
}
