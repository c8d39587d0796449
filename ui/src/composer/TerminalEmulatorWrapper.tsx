// The composer and its terminal live here so that they outlive every page.
// Until they are built there is nothing to show.
export function TerminalEmulatorWrapper() {
  return null;
}
