// The first-run wizard shown before the status view; its steps are not part of this page yet,
// so it hides itself again and lets the start-up go on.
export async function runOnboardingWizard(): Promise<void> {
  const wizard = document.getElementById("onboarding-wizard");
  if (wizard) wizard.style.display = "none";
}
