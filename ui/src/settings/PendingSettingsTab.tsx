// A settings section whose screen is not part of this build yet.
export function PendingSettingsTab({ title }: { title: string }) {
  return (
    <section className="settings-tab">
      <header className="settings-tab__header">
        <h3>{title}</h3>
        <p>This section is not available yet.</p>
      </header>
    </section>
  );
}
