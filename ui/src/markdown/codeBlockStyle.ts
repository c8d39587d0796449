export const CODE_BLOCK_STYLE = {
  margin: '12px 0',
  padding: '12px 16px',
  background: 'rgba(0, 0, 0, 0.04)',
  border: '1px solid rgba(0, 0, 0, 0.1)',
  borderRadius: 6,
  fontSize: 14,
  lineHeight: 1.5,
  fontFamily: "'Monaco', 'Menlo', 'Ubuntu Mono', 'Consolas', 'source-code-pro', monospace",
};
