// Placeholder until the management panels land.
export function Panels() {
  return null;
}
